// Inflation of zlib- and gzip-compressed texts (indexes from a CDN or from peers).
#pragma once

#include <cstdint>

#include <zlib.h>

class ZlibUtils {
 public:
  // Once per process: the shared stream, accepting both zlib and gzip headers.
  static void initZlib();
  // The shared stream, or null before initZlib (or after it failed).
  static z_stream* stream();

  // Resets the stream and inflates in[0..n) into out[0..cap). Returns the bytes produced,
  // 0 on failure. A full output returns what fits; `complete`, when given, tells whether
  // the compressed stream reached its end.
  static uint32_t uncompress(z_stream* stream, const uint8_t* in, uint32_t n, uint8_t* out,
                             uint32_t cap, bool* complete = nullptr);

  // A new NUL-terminated buffer (freed with free_ex) holding the whole inflated text, or
  // null with outLen 0. The output starts at 100 times the input and may grow up to the
  // allocation limit; a stream that does not end within it is refused, never cut.
  static char* uncompress(const uint8_t* in, uint32_t n, uint32_t& outLen);
};
