// The input is a parameter text: parsed into a small and a large area, then looked up by
// every key the parser could have made, and searched with the single-value reader. Items
// fed in every split of the text must never read past it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/string_utils.h"
#include "runtime/url_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  // NUL-terminated copy in its own allocation so ASan sees any overread.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  const char seps[] = {'&', '#'};
  for (char sep : seps) {
    for (uint32_t area : {200u, 20480u}) {
      std::vector<char> buf(area);
      url_parser p(buf.data(), area);
      int n = p.parse(text.data(), sep, '=', 1);
      if (n < 0 || n != p.count()) __builtin_trap();
      for (const char* key : {"CHAN", "chan", "stream", "pt", "eproxy", ""}) {
        const char* v = p.attribute(key);
        if (v && std::strlen(v) > size) __builtin_trap();
        p.attribute_u32(key, 7);
        p.attribute_i64(key, 7);
      }
    }
    for (const char* key : {"chan", "stream", "eproxy", "a"}) {
      int len = -1;
      const char* v = url_parser::get_attribute_value(text.data(), key, false, &len, sep);
      if (v && (v < text.data() || v + len > text.data() + size)) __builtin_trap();
    }
  }
  int starts[8], lens[8], count = 0;
  const char* stop = StringUtils::split_string(text.data(), ',', starts, lens, 8, &count,
                                                static_cast<int>(size / 2 + 1), '\r');
  if (stop && (stop < text.data() || stop > text.data() + size)) __builtin_trap();
  for (int i = 0; i < count; ++i)
    if (starts[i] < 0 || lens[i] < 0 || static_cast<size_t>(starts[i] + lens[i]) > size) __builtin_trap();
  return 0;
}
