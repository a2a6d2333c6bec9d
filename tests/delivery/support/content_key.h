// The content key of the enciphered VOD test items and openssl's AES-128-CTR over them,
// an independent encipherer for what the engine's buffers decipher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qztest {

// 32 bytes of key material, and its URL-safe base64 text without padding (the host's form).
std::vector<uint8_t> key_material();
std::string key_material_text();
std::string hex(const uint8_t* p, size_t n);
// `openssl enc -aes-128-ctr` of a file with the key stream laid from its start at
// `position` of the resource (key and counter block from P2PUtils::getKeyAndIv at 0).
bool openssl_ctr_file(const std::string& in, const std::string& out, uint64_t position = 0);
// The same over bytes, through a temporary directory; empty when openssl failed.
std::vector<uint8_t> openssl_ctr(const std::vector<uint8_t>& clear, uint64_t position);

}  // namespace qztest
