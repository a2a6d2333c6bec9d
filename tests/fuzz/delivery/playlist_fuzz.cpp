// Mutated HLS media playlists, read whole and with every limit the input's first byte picks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "delivery/playlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // A NUL-terminated exact copy: the reader may look at the terminator, never past it.
  std::vector<char> text(data + 1, data + size);
  text.push_back('\0');
  const unsigned limit = data[0] ? unsigned(data[0]) * 7u % unsigned(text.size()) : 0;
  for (unsigned len : {0u, limit}) {
    Playlist p;
    p.parse(text.data(), len);
    int n = 0;
    for (Element* e = p.elements.front(); e; e = p.elements.next(e)) {
      if (e->tsIdx == 0 || e->uri == nullptr || e->owner != &p) __builtin_trap();
      n += int(std::strlen(e->uri) > 0);
    }
    if (n != p.elements.count) __builtin_trap();
  }
  return 0;
}
