/*
 * Computes SHA-1 over a message that may arrive in pieces. Update counts the bits, gathers
 * leftover bytes in the context's buffer and passes each full 64-byte block to the compression
 * step, which folds it into the five state words. Final sends the padding and the length through
 * update as well, then writes the state out big-endian. Init must come first, and since all
 * progress is kept in the context, separate contexts do not affect each other.
 */
#include "runtime/sha1.h"

#include <cstring>

#include "runtime/byte_order.h"

namespace {

// n must be 1 to 31, because at 0 the right shift would be by 32, which is undefined. The calls
// here pass 1, 5 or 30.
inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// One 64-byte block; the 16-word schedule is kept as a rolling window.
void sha1_compress(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = qz::load_be32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

// Rolling 16-word schedule; the rounds below are unrolled with the roles of a..e rotating.
#define QZ_SHA1_W(i) \
  (w[(i) & 15] = rol(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
  // Each round is two lines: the first adds into the variable playing e, the second rotates the
  // one playing b. The next round uses the names shifted by one place instead of moving five
  // values, so the line order matters. In rounds 0 to 19 the mixing term picks, bit by bit, c
  // where b is 1 and d where b is 0.
  e += rol(a, 5) + (((b) & ((c) ^ (d))) ^ (d)) + 0x5A827999u + w[0];
  b = rol(b, 30);
  d += rol(e, 5) + (((a) & ((b) ^ (c))) ^ (c)) + 0x5A827999u + w[1];
  a = rol(a, 30);
  c += rol(d, 5) + (((e) & ((a) ^ (b))) ^ (b)) + 0x5A827999u + w[2];
  e = rol(e, 30);
  b += rol(c, 5) + (((d) & ((e) ^ (a))) ^ (a)) + 0x5A827999u + w[3];
  d = rol(d, 30);
  a += rol(b, 5) + (((c) & ((d) ^ (e))) ^ (e)) + 0x5A827999u + w[4];
  c = rol(c, 30);
  e += rol(a, 5) + (((b) & ((c) ^ (d))) ^ (d)) + 0x5A827999u + w[5];
  b = rol(b, 30);
  d += rol(e, 5) + (((a) & ((b) ^ (c))) ^ (c)) + 0x5A827999u + w[6];
  a = rol(a, 30);
  c += rol(d, 5) + (((e) & ((a) ^ (b))) ^ (b)) + 0x5A827999u + w[7];
  e = rol(e, 30);
  b += rol(c, 5) + (((d) & ((e) ^ (a))) ^ (a)) + 0x5A827999u + w[8];
  d = rol(d, 30);
  a += rol(b, 5) + (((c) & ((d) ^ (e))) ^ (e)) + 0x5A827999u + w[9];
  c = rol(c, 30);
  e += rol(a, 5) + (((b) & ((c) ^ (d))) ^ (d)) + 0x5A827999u + w[10];
  b = rol(b, 30);
  d += rol(e, 5) + (((a) & ((b) ^ (c))) ^ (c)) + 0x5A827999u + w[11];
  a = rol(a, 30);
  c += rol(d, 5) + (((e) & ((a) ^ (b))) ^ (b)) + 0x5A827999u + w[12];
  e = rol(e, 30);
  b += rol(c, 5) + (((d) & ((e) ^ (a))) ^ (a)) + 0x5A827999u + w[13];
  d = rol(d, 30);
  a += rol(b, 5) + (((c) & ((d) ^ (e))) ^ (e)) + 0x5A827999u + w[14];
  c = rol(c, 30);
  e += rol(a, 5) + (((b) & ((c) ^ (d))) ^ (d)) + 0x5A827999u + w[15];
  b = rol(b, 30);
  // From round 16 the schedule word overwrites the one 16 rounds older: QZ_SHA1_W(16) rotates
  // w[13] ^ w[8] ^ w[2] ^ w[0] into w[0]. The macro changes w, so it must run once per round in
  // rising order, or later words come out wrong.
  d += rol(e, 5) + (((a) & ((b) ^ (c))) ^ (c)) + 0x5A827999u + QZ_SHA1_W(16);
  a = rol(a, 30);
  c += rol(d, 5) + (((e) & ((a) ^ (b))) ^ (b)) + 0x5A827999u + QZ_SHA1_W(17);
  e = rol(e, 30);
  b += rol(c, 5) + (((d) & ((e) ^ (a))) ^ (a)) + 0x5A827999u + QZ_SHA1_W(18);
  d = rol(d, 30);
  a += rol(b, 5) + (((c) & ((d) ^ (e))) ^ (e)) + 0x5A827999u + QZ_SHA1_W(19);
  c = rol(c, 30);
  // Rounds 20 to 39 mix by plain XOR, with a constant of their own.
  e += rol(a, 5) + (b ^ c ^ d) + 0x6ED9EBA1u + QZ_SHA1_W(20);
  b = rol(b, 30);
  d += rol(e, 5) + (a ^ b ^ c) + 0x6ED9EBA1u + QZ_SHA1_W(21);
  a = rol(a, 30);
  c += rol(d, 5) + (e ^ a ^ b) + 0x6ED9EBA1u + QZ_SHA1_W(22);
  e = rol(e, 30);
  b += rol(c, 5) + (d ^ e ^ a) + 0x6ED9EBA1u + QZ_SHA1_W(23);
  d = rol(d, 30);
  a += rol(b, 5) + (c ^ d ^ e) + 0x6ED9EBA1u + QZ_SHA1_W(24);
  c = rol(c, 30);
  e += rol(a, 5) + (b ^ c ^ d) + 0x6ED9EBA1u + QZ_SHA1_W(25);
  b = rol(b, 30);
  d += rol(e, 5) + (a ^ b ^ c) + 0x6ED9EBA1u + QZ_SHA1_W(26);
  a = rol(a, 30);
  c += rol(d, 5) + (e ^ a ^ b) + 0x6ED9EBA1u + QZ_SHA1_W(27);
  e = rol(e, 30);
  b += rol(c, 5) + (d ^ e ^ a) + 0x6ED9EBA1u + QZ_SHA1_W(28);
  d = rol(d, 30);
  a += rol(b, 5) + (c ^ d ^ e) + 0x6ED9EBA1u + QZ_SHA1_W(29);
  c = rol(c, 30);
  e += rol(a, 5) + (b ^ c ^ d) + 0x6ED9EBA1u + QZ_SHA1_W(30);
  b = rol(b, 30);
  d += rol(e, 5) + (a ^ b ^ c) + 0x6ED9EBA1u + QZ_SHA1_W(31);
  a = rol(a, 30);
  c += rol(d, 5) + (e ^ a ^ b) + 0x6ED9EBA1u + QZ_SHA1_W(32);
  e = rol(e, 30);
  b += rol(c, 5) + (d ^ e ^ a) + 0x6ED9EBA1u + QZ_SHA1_W(33);
  d = rol(d, 30);
  a += rol(b, 5) + (c ^ d ^ e) + 0x6ED9EBA1u + QZ_SHA1_W(34);
  c = rol(c, 30);
  e += rol(a, 5) + (b ^ c ^ d) + 0x6ED9EBA1u + QZ_SHA1_W(35);
  b = rol(b, 30);
  d += rol(e, 5) + (a ^ b ^ c) + 0x6ED9EBA1u + QZ_SHA1_W(36);
  a = rol(a, 30);
  c += rol(d, 5) + (e ^ a ^ b) + 0x6ED9EBA1u + QZ_SHA1_W(37);
  e = rol(e, 30);
  b += rol(c, 5) + (d ^ e ^ a) + 0x6ED9EBA1u + QZ_SHA1_W(38);
  d = rol(d, 30);
  a += rol(b, 5) + (c ^ d ^ e) + 0x6ED9EBA1u + QZ_SHA1_W(39);
  c = rol(c, 30);
  // Rounds 40 to 59 take the majority of three bits: b=1, c=0, d=1 gives (1 & 0) | (1 & (1 | 0)) =
  // 1.
  e += rol(a, 5) + (((b) & (c)) | ((d) & ((b) | (c)))) + 0x8F1BBCDCu + QZ_SHA1_W(40);
  b = rol(b, 30);
  d += rol(e, 5) + (((a) & (b)) | ((c) & ((a) | (b)))) + 0x8F1BBCDCu + QZ_SHA1_W(41);
  a = rol(a, 30);
  c += rol(d, 5) + (((e) & (a)) | ((b) & ((e) | (a)))) + 0x8F1BBCDCu + QZ_SHA1_W(42);
  e = rol(e, 30);
  b += rol(c, 5) + (((d) & (e)) | ((a) & ((d) | (e)))) + 0x8F1BBCDCu + QZ_SHA1_W(43);
  d = rol(d, 30);
  a += rol(b, 5) + (((c) & (d)) | ((e) & ((c) | (d)))) + 0x8F1BBCDCu + QZ_SHA1_W(44);
  c = rol(c, 30);
  e += rol(a, 5) + (((b) & (c)) | ((d) & ((b) | (c)))) + 0x8F1BBCDCu + QZ_SHA1_W(45);
  b = rol(b, 30);
  d += rol(e, 5) + (((a) & (b)) | ((c) & ((a) | (b)))) + 0x8F1BBCDCu + QZ_SHA1_W(46);
  a = rol(a, 30);
  c += rol(d, 5) + (((e) & (a)) | ((b) & ((e) | (a)))) + 0x8F1BBCDCu + QZ_SHA1_W(47);
  e = rol(e, 30);
  b += rol(c, 5) + (((d) & (e)) | ((a) & ((d) | (e)))) + 0x8F1BBCDCu + QZ_SHA1_W(48);
  d = rol(d, 30);
  a += rol(b, 5) + (((c) & (d)) | ((e) & ((c) | (d)))) + 0x8F1BBCDCu + QZ_SHA1_W(49);
  c = rol(c, 30);
  e += rol(a, 5) + (((b) & (c)) | ((d) & ((b) | (c)))) + 0x8F1BBCDCu + QZ_SHA1_W(50);
  b = rol(b, 30);
  d += rol(e, 5) + (((a) & (b)) | ((c) & ((a) | (b)))) + 0x8F1BBCDCu + QZ_SHA1_W(51);
  a = rol(a, 30);
  c += rol(d, 5) + (((e) & (a)) | ((b) & ((e) | (a)))) + 0x8F1BBCDCu + QZ_SHA1_W(52);
  e = rol(e, 30);
  b += rol(c, 5) + (((d) & (e)) | ((a) & ((d) | (e)))) + 0x8F1BBCDCu + QZ_SHA1_W(53);
  d = rol(d, 30);
  a += rol(b, 5) + (((c) & (d)) | ((e) & ((c) | (d)))) + 0x8F1BBCDCu + QZ_SHA1_W(54);
  c = rol(c, 30);
  e += rol(a, 5) + (((b) & (c)) | ((d) & ((b) | (c)))) + 0x8F1BBCDCu + QZ_SHA1_W(55);
  b = rol(b, 30);
  d += rol(e, 5) + (((a) & (b)) | ((c) & ((a) | (b)))) + 0x8F1BBCDCu + QZ_SHA1_W(56);
  a = rol(a, 30);
  c += rol(d, 5) + (((e) & (a)) | ((b) & ((e) | (a)))) + 0x8F1BBCDCu + QZ_SHA1_W(57);
  e = rol(e, 30);
  b += rol(c, 5) + (((d) & (e)) | ((a) & ((d) | (e)))) + 0x8F1BBCDCu + QZ_SHA1_W(58);
  d = rol(d, 30);
  a += rol(b, 5) + (((c) & (d)) | ((e) & ((c) | (d)))) + 0x8F1BBCDCu + QZ_SHA1_W(59);
  c = rol(c, 30);
  e += rol(a, 5) + (b ^ c ^ d) + 0xCA62C1D6u + QZ_SHA1_W(60);
  b = rol(b, 30);
  d += rol(e, 5) + (a ^ b ^ c) + 0xCA62C1D6u + QZ_SHA1_W(61);
  a = rol(a, 30);
  c += rol(d, 5) + (e ^ a ^ b) + 0xCA62C1D6u + QZ_SHA1_W(62);
  e = rol(e, 30);
  b += rol(c, 5) + (d ^ e ^ a) + 0xCA62C1D6u + QZ_SHA1_W(63);
  d = rol(d, 30);
  a += rol(b, 5) + (c ^ d ^ e) + 0xCA62C1D6u + QZ_SHA1_W(64);
  c = rol(c, 30);
  e += rol(a, 5) + (b ^ c ^ d) + 0xCA62C1D6u + QZ_SHA1_W(65);
  b = rol(b, 30);
  d += rol(e, 5) + (a ^ b ^ c) + 0xCA62C1D6u + QZ_SHA1_W(66);
  a = rol(a, 30);
  c += rol(d, 5) + (e ^ a ^ b) + 0xCA62C1D6u + QZ_SHA1_W(67);
  e = rol(e, 30);
  b += rol(c, 5) + (d ^ e ^ a) + 0xCA62C1D6u + QZ_SHA1_W(68);
  d = rol(d, 30);
  a += rol(b, 5) + (c ^ d ^ e) + 0xCA62C1D6u + QZ_SHA1_W(69);
  c = rol(c, 30);
  e += rol(a, 5) + (b ^ c ^ d) + 0xCA62C1D6u + QZ_SHA1_W(70);
  b = rol(b, 30);
  d += rol(e, 5) + (a ^ b ^ c) + 0xCA62C1D6u + QZ_SHA1_W(71);
  a = rol(a, 30);
  c += rol(d, 5) + (e ^ a ^ b) + 0xCA62C1D6u + QZ_SHA1_W(72);
  e = rol(e, 30);
  b += rol(c, 5) + (d ^ e ^ a) + 0xCA62C1D6u + QZ_SHA1_W(73);
  d = rol(d, 30);
  a += rol(b, 5) + (c ^ d ^ e) + 0xCA62C1D6u + QZ_SHA1_W(74);
  c = rol(c, 30);
  e += rol(a, 5) + (b ^ c ^ d) + 0xCA62C1D6u + QZ_SHA1_W(75);
  b = rol(b, 30);
  d += rol(e, 5) + (a ^ b ^ c) + 0xCA62C1D6u + QZ_SHA1_W(76);
  a = rol(a, 30);
  c += rol(d, 5) + (e ^ a ^ b) + 0xCA62C1D6u + QZ_SHA1_W(77);
  e = rol(e, 30);
  b += rol(c, 5) + (d ^ e ^ a) + 0xCA62C1D6u + QZ_SHA1_W(78);
  d = rol(d, 30);
  a += rol(b, 5) + (c ^ d ^ e) + 0xCA62C1D6u + QZ_SHA1_W(79);
  c = rol(c, 30);
#undef QZ_SHA1_W

  // The names come home after five rounds and 80 is a multiple of 5, so a to e match state[0] to
  // state[4] again. Adding to the old state, not replacing it, chains the blocks.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

void qz_sha1_init(qz_sha1_context* ctx) {
  ctx->state[0] = 0x67452301u;
  ctx->state[1] = 0xEFCDAB89u;
  ctx->state[2] = 0x98BADCFEu;
  ctx->state[3] = 0x10325476u;
  ctx->state[4] = 0xC3D2E1F0u;
  // The buffer can stay unset, because its fill level is derived from this count and zero means it
  // holds nothing.
  ctx->count[0] = 0;
  ctx->count[1] = 0;
}

void qz_sha1_update(qz_sha1_context* ctx, const uint8_t* data, uint32_t len) {
  // Bytes waiting in the buffer: after 100 bytes count[0] is 800, 800 >> 3 is 100, and 100 & 63
  // leaves 36.
  uint32_t j = (ctx->count[0] >> 3) & 63;
  uint32_t low = ctx->count[0] + (len << 3);
  // An unsigned sum below its old value has wrapped and carries into the high word: 0xFFFFFFF8
  // plus 8 gives 0. The three bits that len << 3 pushes out are added through len >> 29.
  if (low < ctx->count[0]) ctx->count[1]++;
  ctx->count[0] = low;
  ctx->count[1] += len >> 29;

  uint32_t i = 0;
  // The sum is widened because j + len could wrap 32 bits. With j = 36 and len = 100, 28 bytes
  // complete the buffer, bytes 28 to 91 are compressed directly and the last 8 go to the buffer.
  if (j + static_cast<uint64_t>(len) >= 64) {
    i = 64 - j;
    std::memcpy(ctx->buffer + j, data, i);
    sha1_compress(ctx->state, ctx->buffer);
    // Whole blocks go straight from the caller's buffer, which is only read.
    for (; i + 63 < len; i += 64) sha1_compress(ctx->state, data + i);
    j = 0;
  }
  if (len > i) std::memcpy(ctx->buffer + j, data + i, len - i);
}

void qz_sha1_final(qz_sha1_context* ctx, uint8_t digest[20]) {
  uint8_t bits[8];
  // The length is saved before padding, because the update calls below raise the count.
  qz::store_be32(bits, ctx->count[1]);
  qz::store_be32(bits + 4, ctx->count[0]);
  static const uint8_t kPad[64] = {0x80};
  uint32_t used = (ctx->count[0] >> 3) & 63;
  // Pads to 56 bytes modulo 64, leaving 8 for the length: 3 used bytes take 53, while 60 take 60
  // and run into another block. The result is 1 to 64, so kPad is long enough and its 0x80 is
  // always sent.
  uint32_t padLen = used < 56 ? 56 - used : 120 - used;
  qz_sha1_update(ctx, kPad, padLen);
  qz_sha1_update(ctx, bits, 8);
  for (int i = 0; i < 5; ++i) qz::store_be32(digest + 4 * i, ctx->state[i]);
  // volatile so the wipe is not optimised away
  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(ctx);
  for (size_t k = 0; k < sizeof(*ctx); ++k) p[k] = 0;
}

void qz_sha160it(uint8_t digest[20], const uint8_t* data, uint32_t len) {
  qz_sha1_context ctx;
  qz_sha1_init(&ctx);
  qz_sha1_update(&ctx, data, len);
  qz_sha1_final(&ctx, digest);
}
