/*
 * Hands the task's start offset to the base builder, capped because 256 cast to a byte would be 0.
 */
#include "live/live_peer_conn.h"

#include "live/i_live_chan_parts.h"

unsigned char* CLivePeerConn::buildQuickConnectMsg(uint32_t& len, PeerConnect* link) {
  ILiveChanParts* parts = live_chan_parts(task());
  const uint32_t offset = parts ? parts->startTsOffset() : 0;
  return baseBuildQuickConnectMsg(len, link, static_cast<uint8_t>(offset > 255 ? 255 : offset));
}
