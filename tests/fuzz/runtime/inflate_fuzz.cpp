// Every inflate wrapper against zlib's own inflate of the same bytes. From each input come
// several streams: its zlib form with a window size drawn from the input, its ordinary zlib
// and gzip forms, the input as it is, and cut and flipped copies. Each is read on a fresh
// stream, on a stream opened as the shared one and given the streams in that order (so the
// first header it sees asks for the drawn window), and on the shared stream itself after
// everything before: state carried between calls shows as a wrong answer.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <zlib.h>

#include "runtime/alloc.h"
#include "runtime/http_body_inflater.h"
#include "runtime/zlib_utils.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void finding() { __builtin_trap(); }

enum class End { kComplete, kCut, kError };

struct Reading {
  End end;
  Bytes out;  // everything inflated before the end, the cut or the error
  bool usable;
};

// zlib alone, in one call with room for anything the input can give; window bits 32 lets
// the stream's header decide, 47 takes the largest window (as the HTTP body decoder does).
Reading reference(const Bytes& in, int windowBits) {
  Reading r{End::kError, {}, true};
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) finding();
  // Deflate gives at most about 1032 bytes per input byte.
  const size_t room = in.size() * 1100 + 64;
  std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.get();
  zs.avail_out = static_cast<uInt>(room);
  int rc = inflate(&zs, Z_FINISH);
  r.out.assign(out.get(), out.get() + (room - zs.avail_out));
  if (rc == Z_STREAM_END) r.end = End::kComplete;
  if (rc == Z_BUF_ERROR) r.end = End::kCut;  // input used up before the end
  r.usable = zs.avail_out > 0;
  inflateEnd(&zs);
  return r;
}

Bytes deflated(const Bytes& in, int windowBits, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) finding();
  Bytes out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) finding();
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

bool starts_with(const Bytes& whole, const uint8_t* p, size_t n) {
  return n <= whole.size() && (n == 0 || std::memcmp(whole.data(), p, n) == 0);
}

// The one-shot text form: the whole text, or null for anything cut, corrupt or empty.
void check_text_form(const Bytes& in, const Reading& ref) {
  uint32_t len = 0;
  char* text = ZlibUtils::uncompress(in.data(), static_cast<uint32_t>(in.size()), len);
  bool expect = ref.end == End::kComplete && !ref.out.empty();
  if ((text != nullptr) != expect) finding();
  if (text == nullptr) {
    if (len != 0) finding();
    return;
  }
  if (len != ref.out.size() || text[len] != '\0' || !starts_with(ref.out, reinterpret_cast<uint8_t*>(text), len))
    finding();
  free_ex(text);
}

// The buffer form with `cap` bytes of room: what fits, complete only when the stream ended.
void check_buffer_form(z_stream* stream, const Bytes& in, const Reading& ref, uint32_t cap) {
  Bytes out(cap);
  bool complete = false;
  uint32_t got = ZlibUtils::uncompress(stream, in.data(), static_cast<uint32_t>(in.size()), out.data(), cap, &complete);
  if (got > cap || !starts_with(ref.out, out.data(), got)) finding();
  const size_t want = ref.out.size();
  if (want > cap) {
    // Room runs out before the stream shows how it ends.
    if (got != cap || complete) finding();
  } else if (want == cap) {
    // Full room: whether the end was seen in the same call is zlib's choice.
    if (got != cap && got != 0) finding();
    if (complete && ref.end != End::kComplete) finding();
  } else if (ref.end == End::kComplete) {
    if (got != want || !complete) finding();
  } else if (got != 0 || complete) {
    finding();
  }
}

struct Collect {
  Bytes out;
  static void sink(void* ctx, const char* data, uint32_t len) {
    auto* c = static_cast<Collect*>(ctx);
    c->out.insert(c->out.end(), data, data + len);
  }
};

// The HTTP body decoder fed in pieces: the same bytes, ending where zlib ends.
void check_body_decoder(const Bytes& in, uint32_t piece) {
  Reading ref = reference(in, 15 + 32);
  if (!ref.usable) return;
  CHttpBodyInflater dec;
  if (!dec.init()) finding();
  Collect got;
  int last = 0;
  for (size_t at = 0; at < in.size() && last == 0; at += piece) {
    uint32_t n = static_cast<uint32_t>(in.size() - at < piece ? in.size() - at : piece);
    last = dec.feed(reinterpret_cast<const char*>(in.data() + at), n, Collect::sink, &got);
  }
  switch (ref.end) {
    case End::kComplete:
      if (last != 1 || got.out != ref.out) finding();
      break;
    case End::kCut:
      if (last != 0 || got.out != ref.out) finding();
      break;
    case End::kError:
      if (last != -1 || !starts_with(ref.out, got.out.data(), got.out.size())) finding();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;  // keeps each run short; a bomb still inflates 1000-fold
  ZlibUtils::initZlib();
  const Bytes input(data, data + size);
  // Choices drawn from the input itself, so a finding replays from its file.
  uint32_t h = static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(size)));
  const int smallWindow = 9 + static_cast<int>(h % 7);
  Bytes streams[7] = {deflated(input, smallWindow, 9), deflated(input, 15, 6), deflated(input, 15 + 16, 6), input};
  for (int i = 0; i < 3; ++i) {
    const Bytes& base = streams[i];
    uint32_t r = h >> (4 * i);
    if (i < 2) {
      Bytes cut(base.begin(), base.begin() + static_cast<long>(r % base.size()));
      streams[4 + i] = cut.empty() ? Bytes{0x78} : cut;
    } else {
      Bytes flipped = base;
      flipped[r % flipped.size()] ^= static_cast<uint8_t>(1u << (r >> 24) % 8);
      streams[6] = flipped;
    }
  }
  const uint32_t caps[] = {1, 64, 1 + h % 8192};
  z_stream sequence{};
  if (inflateInit2(&sequence, 32) != Z_OK) finding();
  for (const Bytes& in : streams) {
    Reading ref = reference(in, 32);
    if (!ref.usable) continue;
    check_buffer_form(&sequence, in, ref, caps[2]);
    for (uint32_t cap : caps) {
      z_stream fresh{};  // opened as the shared stream is
      if (inflateInit2(&fresh, 32) != Z_OK) finding();
      check_buffer_form(&fresh, in, ref, cap);
      inflateEnd(&fresh);
    }
    check_text_form(in, ref);  // the shared stream, after every stream before this one
    for (uint32_t cap : caps) check_buffer_form(ZlibUtils::stream(), in, ref, cap);
    check_body_decoder(in, 1 + (h >> 8) % 1500);
  }
  inflateEnd(&sequence);
  return 0;
}
