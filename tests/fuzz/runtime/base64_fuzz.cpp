// The input is a base64 text, possibly with foreign characters: decoding writes at most the
// room it was given, and re-encoding the decoded bytes decodes back to them.
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/base64.h"
#include "runtime/string_utils.h"
#include "runtime/alloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::vector<char> text(data, data + size);
  int32_t len = static_cast<int32_t>(size);
  int32_t room = (3 * len) / 4;
  std::vector<uint8_t> out(room > 0 ? room : 1);
  int32_t cap = room;
  qz_base64_decode(text.empty() ? nullptr : text.data(), len, out.data(), cap);
  if (cap < 0 || cap > room) __builtin_trap();

  std::vector<char> enc(4 * (cap / 3 + 1) + 4);
  int32_t encCap = static_cast<int32_t>(enc.size());
  qz_base64_encode(out.data(), cap, enc.data(), encCap);
  if (cap > 0 && encCap != 4 * ((cap + 2) / 3)) __builtin_trap();
  int32_t backRoom = (3 * encCap) / 4;  // the decoder's room rule counts the '=' too
  std::vector<uint8_t> back(backRoom > 0 ? backRoom : 1);
  int32_t backCap = backRoom;
  qz_base64_decode(enc.data(), encCap, back.data(), backCap);
  if (backCap != cap || std::memcmp(back.data(), out.data(), static_cast<size_t>(cap)) != 0) __builtin_trap();

  // The login-text reader takes any text.
  text.push_back('\0');
  char* opened = StringUtils::base64DecodeAndAesDecrypt("key", text.data());
  free_ex(opened);
  return 0;
}
