/*
 * Puts a build-info text behind the word that masks it and appends both as one blob.
 */
#include "p2p/wire_craft.h"

#include <cstring>

#include "runtime/byte_order.h"
#include "runtime/p2p_utils.h"

namespace qz_wire {

void write_build_info(qz_pkg_writer& w, const char* text, uint32_t n) {
  if (!build_info_fits(text, n)) {
    w.error = 1;
    return;
  }
  // Filled to at most 4 + 123 = 127 bytes.
  uint8_t blob[128];
  uint32_t W = P2PUtils::getProtolRand();
  qz::store_be32(blob, W);
  std::memcpy(blob + 4, text, n);
  P2PUtils::randDatOrd(W, blob + 4, n);
  w << bytestream(4, n + 4, blob);
}

}  // namespace qz_wire
