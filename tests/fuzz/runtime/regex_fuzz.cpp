// The regex compiler and matcher: the first byte gives the pattern's length, the rest of
// the input is the pattern and then the subject. A match must lie inside the subject,
// every valid capture inside it too, and no search may pass the step limit by more than
// the one step that stops it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/compiled_regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t plen = data[0];
  if (plen > size - 1) plen = size - 1;
  const std::string pattern(reinterpret_cast<const char*>(data + 1), plen);
  const std::string subject(reinterpret_cast<const char*>(data + 1 + plen), size - 1 - plen);
  tCompiledRegex re;
  const bool ok = re.compile(pattern.c_str());
  for (int given : {0, static_cast<int>(subject.size() / 2)}) {
    int len = given;
    const char* at = re.search(subject.c_str(), len);
    if (!ok && at) __builtin_trap();
    if (re.steps > tCompiledRegex::kMaxSteps + 1) __builtin_trap();
    if (!at) {
      if (len != -1) __builtin_trap();
      continue;
    }
    const char* begin = subject.c_str();
    const char* end = begin + (given > 0 ? given : subject.size());
    if (at < begin || len < 0 || at + len > end) __builtin_trap();
    for (int i = 0; i < regex_capture_total(&re); ++i) {
      int n = 0;
      const char* c = regex_capture_get_string_test(&re, i, &n);
      if (c && (c < begin || c + n > end || n < 0)) __builtin_trap();
    }
  }
  return 0;
}
