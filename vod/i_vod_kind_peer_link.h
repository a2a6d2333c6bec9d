// What the VOD kinds ask of a P2P engine that talks to play servers: the start from the
// play-server hosts of a "ph=" text and the hand-over of a tracker's address group. An
// engine without this face (the CDN-only one) serves CDN groups through startFromCdnAddr.
#pragma once

struct ChannelGroupNode;

class IVodKindPeerLink {
 public:
  virtual ~IVodKindPeerLink() = default;
  // "&"-separated items; the hosts of "ph" are connected as server peers.
  virtual void start_from_seeder(const char* text) = 0;
  // The task keeps the node; the engine reads it during the call.
  virtual void addrNotify(ChannelGroupNode* node) = 0;
};
