#include "p2p/ptt_retry_codec.h"

#include <cstring>

#include "runtime/bit_set.h"
#include "runtime/byte_order.h"
#include "runtime/log.h"

namespace {

constexpr uint8_t kMark = 0xFF;
constexpr uint32_t kMaxAreas = 255;
constexpr uint32_t kWordsPerArea = 255;

// Room needed before an item: the largest item (run end + group, 6 bytes) and
// the area-end byte, so a group never ends on the buffer's last byte (the
// decoder would drop it).
constexpr uint32_t kItemRoom = 7;
// Before the first area: base, a group and the area end; later areas also
// need their separator.
constexpr uint32_t kFirstAreaRoom = 10;
constexpr uint32_t kLaterAreaRoom = 11;

// Missing pieces of the 32-piece word from `from`: pieces at or past end, or
// past the set, count as received.
uint32_t missing_mask(const CBitSet& bits, uint64_t from, uint64_t end) {
  uint32_t m = 0;
  for (uint32_t p = 0; p < 32; ++p) {
    uint64_t piece = from + p;
    if (piece >= end || piece >= bits.bit_count()) break;
    if (!bits.get_bit(static_cast<uint32_t>(piece))) m |= 1u << p;
  }
  return m;
}

}  // namespace

uint32_t ptt_retry_packet_code(const CBitSet& bits, uint8_t* out, uint32_t& len, uint32_t start, uint32_t* nums,
                               uint32_t end) {
  const uint32_t room = out ? len : 0;
  // Nothing lies past the set: an end beyond it would code (and resume at)
  // pieces that do not exist.
  if (end == 0 || end > bits.bit_count()) end = bits.bit_count();
  const uint32_t limit = nums && *nums ? *nums : UINT32_MAX;
  len = 0;
  uint32_t first = bits.nextBit(start, false);
  if (end == 0 || end <= start || first >= end) return end;

  uint32_t pos = 0, coded = 0;
  uint32_t resume = end;
  // A first below 33 starts at base 0, but never before the word of start: a
  // call resumed at 32 must not code word 0 again and stop where it began.
  uint64_t base = first < 33 ? 0 : (first & ~31u);
  if (base < (start & ~31u)) base = start & ~31u;
  bool done = false;
  uint32_t area = 0;
  for (; area < kMaxAreas && !done; ++area) {
    uint32_t need = area == 0 ? kFirstAreaRoom : kLaterAreaRoom;
    if (room - pos < need) {
      resume = area == 0 ? start : static_cast<uint32_t>(base);
      break;
    }
    if (area > 0) out[pos++] = kMark;
    qz::store_be32(out + pos, static_cast<uint32_t>(base));
    pos += 4;
    bool run = false, stopped = false, complete = false;
    uint32_t g = 0;
    for (; g < kWordsPerArea; ++g) {
      uint64_t word = base + 32ull * g;
      if (word >= end) {
        complete = true;
        break;
      }
      uint32_t m = missing_mask(bits, word, end);
      if (m == 0) continue;
      uint32_t cnt = static_cast<uint32_t>(__builtin_popcount(m));
      if (cnt == 1) {
        if (!run) out[pos++] = kMark;
        run = true;
        qz::store_be16(out + pos, static_cast<uint16_t>(32 * g + __builtin_ctz(m)));
        pos += 2;
      } else {
        if (run) out[pos++] = kMark;
        run = false;
        out[pos++] = static_cast<uint8_t>(g);
        qz::store_be32(out + pos, m);
        pos += 4;
      }
      coded += cnt;
      if (room - pos < kItemRoom || coded >= limit) {
        stopped = true;
        resume = static_cast<uint32_t>(word + 32 < end ? word + 32 : end);
        break;
      }
    }
    // Close the run, then the area; the reserved room keeps both in the buffer.
    if (run && pos < room) out[pos++] = kMark;
    if (pos < room) out[pos++] = kMark;
    if (stopped) break;
    if (complete) {
      resume = end;
      done = true;
      break;
    }
    uint64_t next = base + 32ull * kWordsPerArea;
    uint32_t nb = next >= end ? end : bits.nextBit(static_cast<uint32_t>(next), false);
    if (nb >= end) {
      resume = end;
      done = true;
      break;
    }
    base = nb & ~31u;
    resume = static_cast<uint32_t>(base);
  }
  if (area >= kMaxAreas && !done) QZ_LOG_LEVEL_ERR(1, "ptt_retry_code,reach to max area,nums:%u,len:%u", coded, pos);
  len = pos;
  if (nums) *nums = coded;
  return resume < end ? resume : end;
}

uint32_t ptt_retry_packet_decode(const uint8_t* data, uint32_t len, uint32_t end, vs_stack<unsigned int>& stack) {
  if (!data || len < 9) return 0;
  uint32_t pos = 0;
  for (;;) {
    if (len - pos < 9) return pos;
    uint32_t base = qz::load_be32(data + pos);
    if (base >= end) {
      QZ_LOG_LEVEL_ERR(1, "ptt_retry_decode,area-begin is error![%u,%u],offset:%u,len:%u", base, end, pos, len);
      return pos;
    }
    pos += 4;
    bool run = false, marker = false, areaEnd = false;
    while (!areaEnd) {
      if (pos >= len) return len;  // the last item was complete
      uint8_t b = data[pos];
      if (b == kMark) {
        ++pos;
        if (run) {
          run = marker = false;
        } else if (marker) {
          areaEnd = true;
        } else {
          marker = true;
        }
        continue;
      }
      if (!run && !marker) {
        if (len - pos < 5) {
          QZ_LOG_LEVEL_ERR(1, "ptt_retry_decode,error tail flag,groupV![%u,%u],offset:%u,len:%u,flagNum:%u", base, end,
                           pos, len, len - pos);
          return pos;
        }
        uint32_t mask = qz::load_be32(data + pos + 1);
        if (len - pos == 5) {
          QZ_LOG_LEVEL_ERR(1, "ptt_retry_decode,find error len,groupV![%u,%u],offset:%u,len:%u,groupV:%u", base, end,
                           pos, len, mask);
          return pos;
        }
        // 64-bit: a base near 2^32 must not wrap to small piece numbers.
        uint64_t first = static_cast<uint64_t>(base) + 32ull * b;
        for (uint32_t p = 0; p < 32; ++p) {
          if (!(mask & (1u << p))) continue;
          if (first + p >= end) break;
          stack.push(static_cast<unsigned int>(first + p));
        }
        pos += 5;
        continue;
      }
      if (len - pos < 2) {
        QZ_LOG_LEVEL_ERR(1, "ptt_retry_decode,error tail flag,groupV![%u,%u],offset:%u,len:%u,flagNum:%u", base, end,
                         pos, len, len - pos);
        return pos;
      }
      uint64_t piece = static_cast<uint64_t>(base) + qz::load_be16(data + pos);
      if (piece < end)
        stack.push(static_cast<unsigned int>(piece));
      else
        QZ_LOG_LEVEL_ERR(1, "ptt_retry_decode,find error seq![%u,%u,%u],offset:%u,len:%u", base,
                         static_cast<uint32_t>(piece), end, pos, len);
      pos += 2;
      run = true;
      marker = false;
    }
  }
}

void ptt_retry_decode_offset_base(vs_stack<unsigned int>& stack, uint32_t base) {
  for (uint32_t i = stack.readIdx(); i < stack.count(); ++i) stack.items()[i] += base;
}

uint32_t ptt_retry_packet_decode_normal16(const uint8_t* data, uint32_t n, uint32_t end,
                                          vs_stack<unsigned int>& stack) {
  if (!stack.reset(n)) return 0;
  if (!data) return 0;
  for (uint32_t chunk = 0; chunk < n; chunk += 64) {
    uint32_t k = n - chunk < 64 ? n - chunk : 64;
    for (uint32_t i = 0; i < k; i += 2) {
      uint16_t v = qz::load_be16(data + 2ull * (chunk + i));
      if (v >= end) break;
      stack.push(v);
    }
  }
  return stack.count();
}
