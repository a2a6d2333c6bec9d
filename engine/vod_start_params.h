// The rules of a VOD start text that the flat API and the VOD manager both read, kept in
// one place so that the two never disagree about an item.
#pragma once

#include <cstdint>

// The solution type: a non-zero "soluty" (low byte) wins; otherwise a "pt" (default "MPT")
// beginning with "MPQ" gives 2 and one beginning with "MPT" gives 1 (any case); anything
// else gives 0, which no start accepts.
uint8_t vod_solution_type(const char* pt, uint32_t soluty);
// The tracker kind of an item: 2 (catch-up) when "crt" is present with a non-zero low byte,
// else 1 (VOD). A "crt" of 0 means an ordinary item.
uint8_t vod_tracker_kind(bool hasCrt, uint32_t crt);
// Whether `text` starts with exactly 40 hexadecimal digits (the item's hash); `out`, when
// given, receives the 20 bytes.
bool vod_hash_from_text(const char* text, unsigned char* out);
