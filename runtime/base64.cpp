/*
 * Turns bytes into base64 text and back, and swaps the letters in which the common and URL-safe
 * alphabets differ. Encoding indexes the alphabet directly; decoding uses a reverse table built
 * from it at compile time. The count argument brings the room in and takes the written length out,
 * so it is cleared before the other arguments are checked. URL-safe text has to be swapped back
 * before decoding, which would otherwise skip its '-' and '_'.
 */
#include "runtime/base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodeTable {
  int8_t v[256];
};

constexpr DecodeTable make_decode_table() {
  DecodeTable t{};
  // -1 marks a byte outside the alphabet; 0 cannot serve, as it is the value of 'A'.
  for (int i = 0; i < 256; ++i) t.v[i] = -1;
  for (int i = 0; i < 64; ++i) t.v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DecodeTable kDecode = make_decode_table();

void swap_letters(char* text, char* out, char fromA, char toA, char fromB, char toB) {
  if (text == nullptr || out == nullptr) return;
  char* o = out;
  for (const char* p = text; *p; ++p, ++o) {
    char c = *p;
    *o = c == fromA ? toA : c == fromB ? toB : c;
  }
  if (out != text) *o = '\0';
}

}  // namespace

void qz_base64_encode(const uint8_t* data, int32_t n, char* out, int32_t& cap) {
  // Widened to 64 bits because 4n can overflow int32_t. For n = 1 the sum is 1 + 2 = 3, so a room
  // of 4 is the least accepted, just what "TQ==" takes.
  if (static_cast<int64_t>(cap) <= (4 * static_cast<int64_t>(n)) / 3 + 2) {
    cap = 0;  // too small: report nothing written rather than leave the room as a count
    return;
  }
  cap = 0;
  if (data == nullptr || out == nullptr || n <= 0) return;
  int32_t o = 0, i = 0;
  for (; n - i >= 3; i += 3) {
    uint32_t v = (static_cast<uint32_t>(data[i]) << 16) | (static_cast<uint32_t>(data[i + 1]) << 8) |
                 data[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  // One byte fills 8 of the 12 bits of two letters, the rest being zero: 'M' (0x4D) gives indexes
  // 19 and 16, so "TQ==".
  if (n - i == 1) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (n - i == 2) {
    uint32_t v = (static_cast<uint32_t>(data[i]) << 16) | (static_cast<uint32_t>(data[i + 1]) << 8);
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = '=';
  }
  cap = o;
}

void qz_base64_decode(const char* text, int32_t len, uint8_t* out, int32_t& cap) {
  if (static_cast<int64_t>(cap) < (3 * static_cast<int64_t>(len)) / 4) {
    cap = 0;
    return;
  }
  const int32_t room = cap;
  cap = 0;
  if (text == nullptr || out == nullptr || len <= 0) return;
  while (len > 0 && text[len - 1] == '=') --len;
  uint32_t acc = 0;
  int have = 0;
  int32_t o = 0;
  for (int32_t i = 0; i < len; ++i) {
    int8_t v = kDecode.v[static_cast<uint8_t>(text[i])];
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      if (o + 3 > room) break;
      out[o++] = static_cast<uint8_t>(acc >> 16);
      out[o++] = static_cast<uint8_t>(acc >> 8);
      out[o++] = static_cast<uint8_t>(acc);
      acc = 0;
      have = 0;
    }
  }
  // Two leftover letters hold 12 bits, the low 4 of them padding, hence the shift by 4; three hold
  // 18 with 2 of padding. A single leftover letter is less than a byte and is dropped.
  if (have == 2 && o + 1 <= room) {
    out[o++] = static_cast<uint8_t>(acc >> 4);
  } else if (have == 3 && o + 2 <= room) {
    out[o++] = static_cast<uint8_t>(acc >> 10);
    out[o++] = static_cast<uint8_t>(acc >> 2);
  }
  cap = o;
}

void qz_base64_comm_to_url(char* text, char* out) { swap_letters(text, out, '+', '-', '/', '_'); }

void qz_base64_url_to_comm(char* text, char* out) { swap_letters(text, out, '-', '+', '_', '/'); }
