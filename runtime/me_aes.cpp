/*
 * Enciphers and deciphers 16-byte blocks with AES-128 and wraps that in text and hexadecimal
 * conversions. The constructor computes both S-boxes and then the eleven round keys; afterwards
 * the block methods read these tables without changing them. Both single-block methods load the
 * bytes into a 4x4 state column by column, run the round steps and write the result back in place.
 * The buffer and text overloads feed them one block at a time, each independent of the others.
 * Hexadecimal input goes through hex_pairs, block output through ucharToHex.
 */
#include "runtime/me_aes.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// GF(2^8) product with the reduction 0x1b, for any multiplier.
unsigned char gf_mul(unsigned char a, unsigned char b) {
  // Adds a for each set bit of b while a doubles; a bit carried out of the byte is folded back
  // with 0x1b. For 0x80 times 2, the doubled a is 0x1b, and bit 1 of b adds it, so p is 0x1b.
  unsigned char p = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1) p ^= a;
    bool carry = (a & 0x80) != 0;
    a = static_cast<unsigned char>(a << 1);
    if (carry) a ^= 0x1b;
    b >>= 1;
  }
  return p;
}

unsigned char rotl8(unsigned char x, int n) { return static_cast<unsigned char>((x << n) | (x >> (8 - n))); }

// Needs strlen(hex) / 2 + 1 bytes in out: "4142" gives 0x41, 0x42 and a zero. On a bad character
// the bytes decoded so far stay in out, ended by a zero.
int hex_pairs(const char* hex, unsigned char* out) {
  if (!hex || !out) return -1;
  size_t n = std::strlen(hex);
  if (n == 0 || n % 2) return -2;
  size_t k = 0;
  for (size_t i = 0; i < n; i += 2, ++k) {
    int hi = CMeAes::ascillToValue(hex[i]), lo = CMeAes::ascillToValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      out[k] = 0;
      return -3;
    }
    out[k] = static_cast<unsigned char>(hi * 16 + lo);
  }
  out[k] = 0;
  return 0;
}

constexpr size_t kInvCipherMaxBytes = 1023;

}  // namespace

CMeAes::CMeAes(const unsigned char* key) {
  // The S-box from its definition: the inverse in GF(2^8), then the affine map.
  for (int x = 0; x < 256; ++x) {
    // Zero has no inverse and keeps inv at 0, which makes sBox[0] 0x63 and invSBox[0x63] 0.
    unsigned char inv = 0;
    if (x != 0) {
      unsigned char r = 1;
      for (int e = 0; e < 254; ++e) r = gf_mul(r, static_cast<unsigned char>(x));  // x^254 = x^-1
      inv = r;
    }
    unsigned char s = inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63;
    sBox[x] = s;
    invSBox[s] = static_cast<unsigned char>(x);
  }
  static const unsigned char zero[16] = {0};
  // Must follow the loop above, because the key schedule looks bytes up in sBox.
  KeyExpansion(key ? key : zero, roundKeys);
}

CMeAes::~CMeAes() { std::memset(roundKeys, 0, sizeof roundKeys); }

// Fills w[round][row][column]. Round key 0 is the key itself, laid out column by column; each
// later column is the one four places earlier XORed with the column just before it.
void CMeAes::KeyExpansion(const unsigned char* key, unsigned char w[][4][4]) {
  static const unsigned char rc[10] = {1, 2, 4, 8, 16, 32, 64, 128, 27, 54};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) w[0][r][c] = key[r + 4 * c];
  for (int i = 1; i <= 10; ++i) {
    for (int c = 0; c < 4; ++c) {
      unsigned char t[4];
      for (int r = 0; r < 4; ++r) t[r] = c == 0 ? w[i - 1][r][3] : w[i][r][c - 1];
      // The first column of a round mixes in more: the previous column (a, b, c, d) becomes (S(b)
      // ^ rc, S(c), S(d), S(a)). The old t[0] is saved because the loop overwrites it.
      if (c == 0) {
        unsigned char first = t[0];
        for (int r = 0; r < 3; ++r) t[r] = sBox[t[r + 1]];
        t[3] = sBox[first];
        t[0] ^= rc[i - 1];
      }
      for (int r = 0; r < 4; ++r) w[i][r][c] = w[i - 1][r][c] ^ t[r];
    }
  }
}

// Uses the low four bits of a, enough for the multipliers 2, 3, 9, 11, 13 and 14 used here. bw
// holds b times 1, 2, 4 and 8: for a = 3 and b = 0x80 the result is 0x80 ^ 0x1b = 0x9b.
unsigned char CMeAes::FFmul(unsigned char a, unsigned char b) {
  unsigned char bw[4] = {b, 0, 0, 0};
  for (int i = 1; i < 4; ++i) {
    bw[i] = static_cast<unsigned char>(bw[i - 1] << 1);
    if (bw[i - 1] & 0x80) bw[i] ^= 0x1b;
  }
  unsigned char r = 0;
  for (int i = 0; i < 4; ++i)
    if ((a >> i) & 1) r ^= bw[i];
  return r;
}

void CMeAes::SubBytes(State s) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) s[r][c] = sBox[s[r][c]];
}

void CMeAes::InvSubBytes(State s) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) s[r][c] = invSBox[s[r][c]];
}

void CMeAes::ShiftRows(State s) {
  for (int r = 1; r < 4; ++r) {
    unsigned char t[4];
    // Row r turns left by r places, so row 1 (a, b, c, d) becomes (b, c, d, a); row 0 stays.
    for (int c = 0; c < 4; ++c) t[c] = s[r][(c + r) % 4];
    std::memcpy(s[r], t, 4);
  }
}

void CMeAes::InvShiftRows(State s) {
  for (int r = 1; r < 4; ++r) {
    unsigned char t[4];
    for (int c = 0; c < 4; ++c) t[(c + r) % 4] = s[r][c];
    std::memcpy(s[r], t, 4);
  }
}

void CMeAes::MixColumns(State s) {
  for (int c = 0; c < 4; ++c) {
    // The copy is needed because all four results are computed from the old column.
    unsigned char t[4];
    for (int r = 0; r < 4; ++r) t[r] = s[r][c];
    for (int r = 0; r < 4; ++r)
      s[r][c] = FFmul(2, t[r]) ^ FFmul(3, t[(r + 1) % 4]) ^ t[(r + 2) % 4] ^ t[(r + 3) % 4];
  }
}

void CMeAes::InvMixColumns(State s) {
  for (int c = 0; c < 4; ++c) {
    unsigned char t[4];
    for (int r = 0; r < 4; ++r) t[r] = s[r][c];
    for (int r = 0; r < 4; ++r)
      s[r][c] = FFmul(14, t[r]) ^ FFmul(11, t[(r + 1) % 4]) ^ FFmul(13, t[(r + 2) % 4]) ^ FFmul(9, t[(r + 3) % 4]);
  }
}

void CMeAes::AddRoundKey(State s, const unsigned char k[4][4]) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) s[r][c] ^= k[r][c];
}

unsigned char* CMeAes::Cipher(unsigned char* block) {
  State s;
  for (int k = 0; k < 16; ++k) s[k % 4][k / 4] = block[k];
  AddRoundKey(s, roundKeys[0]);
  for (int i = 1; i <= 10; ++i) {
    SubBytes(s);
    ShiftRows(s);
    // The tenth round has no column mixing, and InvCipher counts on that by skipping InvMixColumns
    // for round key 0.
    if (i != 10) MixColumns(s);
    AddRoundKey(s, roundKeys[i]);
  }
  for (int k = 0; k < 16; ++k) block[k] = s[k % 4][k / 4];
  return block;
}

unsigned char* CMeAes::InvCipher(unsigned char* block) {
  State s;
  for (int k = 0; k < 16; ++k) s[k % 4][k / 4] = block[k];
  // Takes the round keys from last to first. InvMixColumns runs after AddRoundKey because Cipher
  // mixed the columns before adding that key.
  AddRoundKey(s, roundKeys[10]);
  for (int i = 9; i >= 0; --i) {
    InvShiftRows(s);
    InvSubBytes(s);
    AddRoundKey(s, roundKeys[i]);
    if (i != 0) InvMixColumns(s);
  }
  for (int k = 0; k < 16; ++k) block[k] = s[k % 4][k / 4];
  return block;
}

void* CMeAes::Cipher(void* input, int length) {
  if (!input || length < 0) return input;
  auto* p = static_cast<unsigned char*>(input);
  if (length == 0) length = static_cast<int>(std::strlen(reinterpret_cast<char*>(p)) + 1);
  // A partial last block is enciphered whole: length 17 changes 32 bytes.
  for (int i = 0; i < length; i += 16) Cipher(p + i);
  return input;
}

void* CMeAes::InvCipher(void* input, int length) {
  // Length 0 does nothing here, unlike in Cipher: enciphered bytes may contain zeros, so strlen
  // could not measure them.
  if (!input || length <= 0) return input;
  auto* p = static_cast<unsigned char*>(input);
  for (int i = 0; i < length; i += 16) InvCipher(p + i);
  return input;
}

int CMeAes::Cipher(const char* text, char* hex) {
  if (!text || !hex) return -1;
  unsigned char block[16] = {0};
  size_t n = std::strlen(text);
  std::memcpy(block, text, n < 16 ? n : 16);
  Cipher(block);
  return ucharToHex(block, hex);
}

int CMeAes::InvCipher(const char* hex, char* text) {
  if (!hex || !text) return -1;
  if (std::strlen(hex) > 2 * kInvCipherMaxBytes) return -2;
  // The extra byte takes the zero that hex_pairs appends after 1,023 decoded bytes. The zero fill
  // supplies the rest of the block when fewer than 32 digits are given.
  unsigned char buf[kInvCipherMaxBytes + 1] = {0};
  int rc = hex_pairs(hex, buf);
  if (rc != 0) return rc;
  InvCipher(buf);
  size_t n = strnlen(reinterpret_cast<char*>(buf), 16);
  std::memcpy(text, buf, n);
  text[n] = 0;
  return 0;
}

int CMeAes::Zr47Cipher(const char* text, char* hex) {
  if (!text || !hex) return -1;
  const size_t len = std::strlen(text);
  // Padding is added even to whole blocks, so the last byte tells how much to remove: 5 characters
  // get 11 bytes of 11, and 16 get 16 bytes of 16, giving 64 digits.
  const size_t pad = 16 - len % 16;
  const size_t n = len + pad;
  std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[n + 1]);
  if (!work) return -1;
  std::memcpy(work.get(), text, len);
  std::memset(work.get() + len, static_cast<int>(pad), pad);
  work[n] = 0;
  for (size_t i = 0; i < n; i += 16) {
    Cipher(work.get() + i);
    // Each call also writes a NUL after its 32 digits, which the first digit of the next block
    // overwrites.
    ucharToHex(work.get() + i, hex + 2 * i);
  }
  hex[2 * n] = 0;
  return static_cast<int>(2 * n);
}

int CMeAes::Zr47InvCipher(const char* hex, char* text) {
  if (!hex || !text) return -1;
  // Set before the checks, so a failure past this point leaves an empty text.
  text[0] = 0;
  const size_t digits = std::strlen(hex);
  if (digits == 0 || digits % 32) return -2;  // whole blocks only
  const size_t n = digits / 2;
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[n + 1]);
  if (!buf) return -1;
  int rc = hex_pairs(hex, buf.get());
  if (rc != 0) return rc;
  for (size_t i = 0; i < n; i += 16) InvCipher(buf.get() + i);
  // The padding must check: its last byte p (1 to 16) repeated p times.
  const unsigned pad = buf[n - 1];
  if (pad < 1 || pad > 16) return -2;
  for (size_t i = n - pad; i < n; ++i)
    if (buf[i] != pad) return -2;
  const size_t len = strnlen(reinterpret_cast<char*>(buf.get()), n - pad);
  std::memcpy(text, buf.get(), len);
  text[len] = 0;
  return static_cast<int>(len);
}

int CMeAes::getUCharLen(const unsigned char* bytes) {
  return bytes ? static_cast<int>(std::strlen(reinterpret_cast<const char*>(bytes))) : 0;
}

int CMeAes::getUChar16Len() { return 16; }

int CMeAes::strToUChar(const char* text, unsigned char* bytes) {
  if (!text || !bytes) return -1;
  if (!*text) return -2;
  std::memcpy(bytes, text, std::strlen(text) + 1);
  return 0;
}

int CMeAes::ucharToStr(const unsigned char* bytes, char* text) {
  if (!bytes || !text) return -1;
  std::memcpy(text, bytes, std::strlen(reinterpret_cast<const char*>(bytes)) + 1);
  return 0;
}

int CMeAes::ascillToValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

int CMeAes::hexToUChar(const char* hex, unsigned char* bytes) { return hex_pairs(hex, bytes); }

int CMeAes::hexToStr(const char* hex, char* text) { return hex_pairs(hex, reinterpret_cast<unsigned char*>(text)); }

char CMeAes::valueToHexCh(int value) {
  if (value >= 0 && value <= 9) return static_cast<char>('0' + value);
  if (value >= 10 && value <= 15) return static_cast<char>('A' + value - 10);
  return 0;
}

int CMeAes::ucharToHex(const unsigned char* bytes, char* hex) {
  if (!bytes || !hex) return -1;
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = valueToHexCh(bytes[i] >> 4);
    hex[2 * i + 1] = valueToHexCh(bytes[i] & 15);
  }
  hex[32] = 0;
  return 0;
}

int CMeAes::strToHex(const char* text, char* hex) {
  if (!text || !hex) return -1;
  if (!*text) return -2;
  size_t i = 0;
  for (; text[i]; ++i) {
    // Unsigned, because a negative char would shift to a negative value, for which valueToHexCh
    // returns 0.
    auto b = static_cast<unsigned char>(text[i]);
    hex[2 * i] = valueToHexCh(b >> 4);
    hex[2 * i + 1] = valueToHexCh(b & 15);
  }
  hex[2 * i] = 0;
  return 0;
}
