/*
 * Stores events and playlists until the owner takes them out. The newest event sits in the slot,
 * where code 0 means empty, and a further event pushes it to the end of the queue, so arrival
 * order is kept. Playlists go into a ring of fixed size. The take calls move the pointers out and
 * leave the mailbox empty, so the callbacks and the freeing can work on what was taken.
 */
#include "delivery/publisher_mailbox.h"

#include "delivery/rpd_playlist_base.h"
#include "engine/chan_reciever.h"
#include "runtime/alloc.h"
#include "runtime/string_utils.h"

CPublisherMailbox::~CPublisherMailbox() {
  Events events;
  takeEvents(events);
  free_ex(events.slot.name);
  free_ex(events.slot.value);
  while (EventMsg* m = events.queued.pop_front()) free_event_msg(m);
  Playlists playlists;
  takePlaylists(playlists);
  drop(playlists);
}

void CPublisherMailbox::putEvent(int code, const char* name, const char* value) {
  if (slot_.code != 0) {
    auto* older = static_cast<EventMsg*>(QZ_ZALLOC(sizeof(EventMsg)));
    if (older != nullptr) {
      // The queued record takes over the two texts, which is why the slot is overwritten below
      // without freeing them.
      older->code = slot_.code;
      older->name = slot_.name;
      older->value = slot_.value;
      events_.push_back(older);
    } else {
      free_ex(slot_.name);
      free_ex(slot_.value);
    }
  }
  slot_.code = code;
  slot_.name = name != nullptr ? StringUtils::strdup(name) : nullptr;
  slot_.value = value != nullptr ? StringUtils::strdup(value) : nullptr;
}

void CPublisherMailbox::takeEvents(Events& out) {
  qz_list_merge_last(&out.queued.head, &events_.head);
  // The merge is given only the list heads, so the counts are carried over by hand.
  out.queued.count += events_.count;
  events_.count = 0;
  // Whatever out.slot held is overwritten, not freed, so out must come in with an empty slot.
  out.slot.code = slot_.code;
  out.slot.name = slot_.name;
  out.slot.value = slot_.value;
  slot_.code = 0;
  slot_.name = slot_.value = nullptr;
}

void CPublisherMailbox::deliver(ChanReciever* receiver, int chanId, Events& events) {
  while (EventMsg* m = events.queued.pop_front()) {
    if (receiver != nullptr) receiver->onEvent(chanId, m->code, m->name, m->value);
    free_event_msg(m);
  }
  if (events.slot.code != 0 && receiver != nullptr)
    receiver->onEvent(chanId, events.slot.code, events.slot.name, events.slot.value);
  free_ex(events.slot.name);
  free_ex(events.slot.value);
  // Without this reset a second deliver would hand over and free the same texts again.
  events.slot = EventMsg{};
}

RPDPlaylistBase* CPublisherMailbox::putPlaylist(RPDPlaylistBase* playlist) {
  RPDPlaylistBase* dropped = nullptr;
  if (count_ == kPlaylists) {
    dropped = playlists_[head_];
    playlists_[head_] = nullptr;
    // With head_ 4 and a full ring, entry 4 is taken out and head_ wraps to 0; the new playlist
    // then goes to (0 + 4) % 5 = 4, the place just emptied.
    head_ = (head_ + 1) % kPlaylists;
    --count_;
  }
  playlists_[(head_ + count_) % kPlaylists] = playlist;
  ++count_;
  return dropped;
}

void CPublisherMailbox::takePlaylists(Playlists& out) {
  out.count = 0;
  // Starts at head_, so items[0] is the oldest playlist wherever the ring began.
  for (uint32_t n = 0; n < count_; ++n) {
    const uint32_t at = (head_ + n) % kPlaylists;
    out.items[out.count++] = playlists_[at];
    playlists_[at] = nullptr;
  }
  head_ = count_ = 0;
}

void CPublisherMailbox::drop(Playlists& playlists) {
  for (uint32_t i = 0; i < playlists.count; ++i) {
    delete playlists.items[i];
    playlists.items[i] = nullptr;
  }
  playlists.count = 0;
}
