// The operating system's cryptographic random source: identities, certify codes, session
// and link ids, masking words and anything else a peer must not be able to guess.
#pragma once

#include <cstddef>

// Fills `length` bytes from getrandom (falling back to /dev/urandom where the call is
// missing). False, with the buffer left unspecified, only when neither source works.
bool qz_secure_random(void* buffer, size_t length);
