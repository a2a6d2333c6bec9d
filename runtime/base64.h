// Standard base64 (RFC 4648 alphabet, '=' padding) and the URL-safe letter swap.
#pragma once

#include <cstdint>

// cap in: room in out; out: characters written (no terminator). Room of at most
// (4n)/3 + 2 is refused with cap 0; so are null buffers and n <= 0.
void qz_base64_encode(const uint8_t* data, int32_t n, char* out, int32_t& cap);
// cap in: room in out; out: bytes written. Room below (3 len)/4 is refused with cap 0.
// Trailing '=' are dropped, characters outside the alphabet skipped.
void qz_base64_decode(const char* text, int32_t len, uint8_t* out, int32_t& cap);
// '+' <-> '-' and '/' <-> '_'; in place when out is text, else into out with a terminator.
void qz_base64_comm_to_url(char* text, char* out);
void qz_base64_url_to_comm(char* text, char* out);
