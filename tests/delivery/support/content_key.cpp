/*
 * Derives one fixed content key and runs the openssl command line over files or byte vectors with
 * it. Both forms take key and starting counter from getKeyAndIv over the same 32 bytes, so their
 * output agrees. The byte form wraps the file form, padding its input so that the stream starts on
 * a block boundary.
 */
#include "tests/delivery/support/content_key.h"

#include <cstdio>

#include "runtime/p2p_utils.h"
#include "tests/delivery/support/media_fixtures.h"
#include "tests/runtime/support/temp_dir.h"

namespace qztest {

std::vector<uint8_t> key_material() {
  std::vector<uint8_t> m(32);
  for (int i = 0; i < 32; ++i) m[i] = static_cast<uint8_t>(0x5a ^ (i * 29));
  return m;
}

std::string key_material_text() {
  const std::vector<uint8_t> m = key_material();
  std::vector<char> b(P2PUtils::base64_calc_len(32, true));
  P2PUtils::base64_encode(m.data(), 32, b.data());
  P2PUtils::base64_safe_replace(b.data());
  return b.data();
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char h[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(h, sizeof(h), "%02x", p[i]);
    s += h;
  }
  return s;
}

bool openssl_ctr_file(const std::string& in, const std::string& out, uint64_t position) {
  const std::vector<uint8_t> m = key_material();
  uint8_t key[16], iv[16];
  P2PUtils::getKeyAndIv(m.data(), 32, 0, key, iv);
  // The counter block of the position's 16-byte block: its low 64 bits count blocks.
  uint64_t counter = 0;
  for (int i = 8; i < 16; ++i) counter = counter << 8 | iv[i];
  // Position 40 adds 2, so the stream starts with the third block. The remainder of 8 is dropped
  // here; openssl_ctr makes up for it by padding.
  counter += position / 16;
  for (int i = 15; i >= 8; --i, counter >>= 8) iv[i] = static_cast<uint8_t>(counter);
  int status = 0;
  run_command("openssl enc -aes-128-ctr -K " + hex(key, 16) + " -iv " + hex(iv, 16) + " -in '" + in + "' -out '" + out +
                  "' 2>&1",
              &status);
  return status == 0;
}

std::vector<uint8_t> openssl_ctr(const std::vector<uint8_t>& clear, uint64_t position) {
  TempDir dir;
  // The bytes before the position in its 16-byte block take key stream too.
  std::vector<uint8_t> padded(position % 16, 0);
  padded.insert(padded.end(), clear.begin(), clear.end());
  write_file(dir.file("in"), padded);
  // For position 20 the file starts with 4 zero bytes and the stream is laid from 16; those 4
  // bytes are cut off the result.
  if (!openssl_ctr_file(dir.file("in"), dir.file("out"), position - position % 16)) return {};
  std::vector<uint8_t> out = read_file(dir.file("out"));
  if (out.size() != padded.size()) return {};
  return std::vector<uint8_t>(out.begin() + static_cast<long>(position % 16), out.end());
}

}  // namespace qztest
