// The remote-log datagram reader must refuse or accept any input without reading past it,
// and an accepted text must lie inside the datagram and end in its NUL.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/log_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  std::vector<uint8_t> copy(data, data + size);  // its own allocation, so ASan sees an overread
  LogMessage::Fields f;
  if (!LogMessage::parse(copy.data(), uint32_t(copy.size()), f)) return 0;
  const char* begin = reinterpret_cast<const char*>(copy.data()) + LogMessage::kHeaderSize;
  if (f.text != begin || f.text_length == 0 || f.text_length > size - LogMessage::kHeaderSize) std::abort();
  if (f.text[f.text_length - 1] != '\0') std::abort();
  return 0;
}
