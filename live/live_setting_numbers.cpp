/*
 * Scans the text once, left to right, filling values and empty in step.
 */
#include "live/live_setting_numbers.h"

#include "runtime/string_utils.h"

int live_setting_numbers(const char* text, long* values, bool* empty, int max) {
  if (text == nullptr || values == nullptr || empty == nullptr || max <= 0) return 0;
  const char* p = text;
  int n = 0;
  while (n < max) {
    const char* q = p;
    while (*q == ' ' || *q == '\t') ++q;
    empty[n] = *q == '\0';
    const char* end = nullptr;
    values[n] = empty[n] ? 0 : StringUtils::strtol(q, 0, &end);
    ++n;
    // An empty position leaves end null and stops here: "5," gives 2 positions.
    if (end == nullptr || *end != ',') break;
    p = end + 1;
  }
  return n;
}
