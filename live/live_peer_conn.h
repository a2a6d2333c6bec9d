// The connection manager of a live channel: the connection manager base with the live
// quick connect, which tells a server peer how far behind the live edge to start.
// A helper of the live P2P engine; main reactor thread only.
#pragma once

#include "p2p/peer_conn_base.h"

class CLivePeerConn : public CPeerConnBase {
 public:
  CLivePeerConn() = default;
  ~CLivePeerConn() override = default;

  // A quick connect whose start offset is the download engine's (getStartTsOffset, through
  // the task's live parts), or 0 without one.
  unsigned char* buildQuickConnectMsg(uint32_t& len, PeerConnect* link) override;
};
