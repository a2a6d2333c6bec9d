// Counter-mode wrappers of AES-128 on a fresh stack context: reentrant on any thread.
// Enciphering and deciphering are the same call; the counter restarts on every call.
#pragma once

#include <cstdint>

// A null key or iv takes the disk cache's default (builtin_keys.h).
void qz_aes_ctr_crypt(const uint8_t* in, uint32_t len, uint8_t* out, const char* key,
                      const char* iv);
void qz_aes_ctr_crypt_byiv(const uint8_t* in, uint32_t len, uint8_t* out, const uint8_t* key,
                           const uint8_t* iv);
// Key and counter block derived from the SHA-256 of the password's characters.
void qz_aes_encrypt(const char* password, const uint8_t* in, uint32_t len, uint8_t* out);
