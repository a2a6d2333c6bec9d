// How the live publisher asks the channel's P2P side for the growing prefix of the segment
// being fetched, so the player can start on it before the segment is whole. The live P2P
// engine implements it beside IP2PEngine; the publisher finds it by a cross-cast of the
// task's P2P engine.
#pragma once

#include <cstdint>

// Called on the main reactor thread with the prefix received so far (`len` of `totalLen`
// bytes); the data stays the caller's. Non-zero keeps the subscription, 0 cancels it.
typedef int (*live_play_sub_fn)(uint32_t tsIdx, const unsigned char* data, uint32_t len, uint32_t totalLen,
                                uint8_t type, void* context);

class ILivePlaySubscribe {
 public:
  virtual ~ILivePlaySubscribe() = default;
  // Installs the play subscriber (a null `fn` removes it); true when installed. The
  // publisher calls it from the monitor thread while the channel task is alive, so the
  // implementation hands the subscriber to its own thread safely (a lock or atomics).
  virtual bool subscribe_data_from_proto(uint32_t tsIdx, live_play_sub_fn fn, void* context) = 0;
};
