// What a channel task leaves for its publisher's monitor tick besides media: events (the
// newest in a slot, older ones queued behind it) and a ring of the latest RPD playlists. The
// live and VOD publishers keep one each; the owner's lock guards every call but deliver,
// which runs after the lock is released so that a host may call the API from onEvent.
#pragma once

#include <cstdint>

#include "delivery/event_msg.h"
#include "runtime/qz_list.h"

class ChanReciever;
class RPDPlaylistBase;

class CPublisherMailbox {
 public:
  static constexpr uint32_t kPlaylists = 5;

  // A ring's worth of playlists taken out.
  struct Playlists {
    RPDPlaylistBase* items[kPlaylists] = {nullptr};
    uint32_t count = 0;
  };
  // Events taken out: the queued ones in order, then the slot's.
  struct Events {
    Qz_List<EventMsg> queued;
    EventMsg slot = {};
  };

  CPublisherMailbox() = default;
  // Frees whatever was never taken.
  ~CPublisherMailbox();
  CPublisherMailbox(const CPublisherMailbox&) = delete;
  CPublisherMailbox& operator=(const CPublisherMailbox&) = delete;

  // Copies the texts (null stays null); the slot's earlier event moves to the queue, or is
  // dropped when memory fails.
  void putEvent(int code, const char* name, const char* value);
  void takeEvents(Events& out);
  // Hands each event to the receiver and frees it.
  static void deliver(ChanReciever* receiver, int chanId, Events& events);

  // Keeps the playlist; returns the oldest one when the ring was full (the caller logs and
  // deletes it after unlocking), else null.
  RPDPlaylistBase* putPlaylist(RPDPlaylistBase* playlist);
  void takePlaylists(Playlists& out);
  // Deletes the playlists taken out.
  static void drop(Playlists& playlists);
  // Hands the playlists taken out, in order, to a pacer's pushRpdPlaylist(playlist,
  // changed&), which owns them from then on; true when one of them changed tracks.
  template <class Pacer>
  static bool handOver(Playlists& playlists, Pacer& pacer) {
    bool changed = false;
    for (uint32_t i = 0; i < playlists.count; ++i) {
      unsigned char c = 0;
      pacer.pushRpdPlaylist(playlists.items[i], c);
      playlists.items[i] = nullptr;
      changed = changed || c != 0;
    }
    playlists.count = 0;
    return changed;
  }

 private:
  EventMsg slot_ = {};
  Qz_List<EventMsg> events_;
  RPDPlaylistBase* playlists_[kPlaylists] = {nullptr};
  uint32_t head_ = 0;
  uint32_t count_ = 0;
};
