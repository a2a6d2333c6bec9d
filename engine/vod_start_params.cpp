/*
 * Stateless rules that turn fields of a VOD start text into a solution type, a tracker kind and a
 * 20-byte hash.
 */
#include "engine/vod_start_params.h"

#include <strings.h>

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

uint8_t vod_solution_type(const char* pt, uint32_t soluty) {
  // Only the low byte counts: 0x105 gives 5, while 0x100 gives 0 and leaves the choice to pt.
  const uint8_t given = static_cast<uint8_t>(soluty & 0xff);
  if (given != 0) return given;
  const char* type = pt != nullptr ? pt : "MPT";
  if (strncasecmp(type, "MPQ", 3) == 0) return 2;
  if (strncasecmp(type, "MPT", 3) == 0) return 1;
  return 0;
}

uint8_t vod_tracker_kind(bool hasCrt, uint32_t crt) { return hasCrt && (crt & 0xff) != 0 ? 2 : 1; }

bool vod_hash_from_text(const char* text, unsigned char* out) {
  if (text == nullptr) return false;
  for (int i = 0; i < 40; ++i)
    if (hex_digit(text[i]) < 0) return false;  // also stops at the terminator
  // Written only after all 40 digits passed, so a refused text leaves out untouched. The pair "a3"
  // becomes 10 * 16 + 3 = 163.
  if (out != nullptr)
    for (int i = 0; i < 20; ++i) out[i] = static_cast<unsigned char>(hex_digit(text[2 * i]) * 16 + hex_digit(text[2 * i + 1]));
  return true;
}
