// ctest-labels: tsan
// StorageBase against a plain reference model over a long random sequence of
// puts, lookups, locks, sweeps and clears; and the notices from the reactor.
#include "p2p/storage_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/object_value.h"
#include "runtime/alloc.h"
#include "runtime/byte_order.h"
#include "runtime/critical_section.h"
#include "runtime/p2p_utils.h"
#include "runtime/select_reactor.h"

namespace {

// Carries the id as four big-endian bytes. The buffer passes to the CObjectValue and is not freed
// here.
CObjectValue* payload(uint32_t id) {
  unsigned char* d = static_cast<unsigned char*>(QZ_MALLOC(4));
  qz::store_be32(d, id);
  return new CObjectValue(d, 4);
}

// Gives 0 for a null object, for one without data and for data of another length. Test ids start
// at 1, so 0 can stand for "no payload".
uint32_t payload_id(const StorageObject* o) {
  if (!o || !o->data || o->data->getLength() != 4) return 0;
  return qz::load_be32(o->data->getValueBuf(0, 4));
}

// Different keys give different hashes, because the whole key sits in bytes 4 to 7. The recorder
// reads it back from there.
void hash_of(uint32_t key, uint8_t out[20]) {
  std::memset(out, 0, 20);
  out[0] = 0xA5;  // the first eight bytes are never all zero
  qz::store_be32(out + 4, key);
  out[19] = static_cast<uint8_t>(key * 7);
}

struct Notice {
  uint32_t type;
  uint32_t key;  // first hash word of the object, 0 for the index
  uint32_t id;
};

// The test sets inPut around each put. A notice that arrives in that time sets fromInsidePut,
// which stays set for the rest of the test.
struct Recorder {
  std::vector<Notice> seen;
  bool inPut = false;
  bool fromInsidePut = false;
};

int record(STA_MSG* m, void* ctx) {
  // Handlers are plain functions, so the recorder comes in through the context pointer given at
  // registration.
  Recorder* r = static_cast<Recorder*>(ctx);
  if (r->inPut) r->fromInsidePut = true;
  uint32_t key = m->type == 2 ? qz::load_be32(m->obj->resHash + 4) : 0;
  r->seen.push_back({m->type, key, payload_id(m->obj)});
  return 0;
}

// The reference: a plain list in first-stored order.
struct ModelSeg {
  uint32_t key, tsIdx, id;
  int ttl;
  // A notice is due at the next reactor pass. It is a flag, not a count: several puts before one
  // pass give one notice.
  bool pending;
  uint32_t gen;  // which stored object: a later put of the key merges into it
};

// Holds what the storage should contain after each step. The order of segs matters twice: it
// decides which segment a lookup by index finds and the order of the notices.
struct Model {
  std::vector<ModelSeg> segs;
  uint32_t indexId = 0;
  bool indexPending = false;
  // The pointer is into segs and is good only until an entry is added or the list is replaced.
  ModelSeg* find(uint32_t key) {
    for (auto& s : segs)
      if (s.key == key) return &s;
    return nullptr;
  }
};

// A holder other than the storage keeps (pointer, stamp) pairs and a lock as owner 1.
struct Held {
  StorageObject* obj;
  // Stamp read while the object was certainly alive. Later calls pass it along with the pointer,
  // so a freed object can be told from a live one.
  uint32_t hashV;
  uint32_t key;
  uint32_t gen;
  // Set after clearData, which frees objects even while somebody holds them.
  bool freedExpected;
};

TEST(StorageBase, MatchesTheReferenceOverALongRandomSequence) {
  StorageBase st;  // no reactor: the test runs the event callback and the sweep itself
  Recorder rec;
  // Mask 3 asks for both kinds of notice, 1 for the index and 2 for segments.
  ASSERT_EQ(st.register_handler(3, record, &rec), 0);
  Model m;
  std::vector<Held> held;
  std::mt19937 rng(7);
  uint32_t nextId = 1;
  for (int step = 0; step < 30000; ++step) {
    // A draw out of 100 picks the operation, so each bound below sets how often it runs. A release
    // with nothing held falls through to the next branch and becomes a reactor pass.
    int op = static_cast<int>(rng() % 100);
    if (op < 40) {  // put a segment
      // Few keys and few indexes on purpose: puts often meet a key already stored, and segments
      // with different keys often share an index.
      uint32_t key = 1 + rng() % 60;
      uint32_t ts = 1 + rng() % 80;
      uint8_t h[20];
      hash_of(key, h);
      StorageObject* o = create_storage_object(nullptr, h, kStorageOwnerCreator, 9);
      ASSERT_NE(o, nullptr);
      o->resType = 2;
      o->tsIdx = ts;
      o->duration = 100;
      uint32_t id = nextId++;
      o->data = payload(id);
      // Read before the release, which can free the object and set the variable to null.
      uint32_t hv = o->hashV;
      rec.inPut = true;
      st.putAndUpdate(o);
      rec.inPut = false;
      free_storage_object(o, hv, kStorageOwnerCreator, false);  // the producer lets go
      ModelSeg* s = m.find(key);
      if (s) {
        // A put of a known key keeps the entry's place and its gen and only renews payload, index,
        // lifetime and notice.
        s->id = id, s->tsIdx = ts, s->ttl = 9, s->pending = true;
      } else {
        // nextId has already moved past this payload's id and grows with every put, so each newly
        // stored object gets a gen of its own.
        m.segs.push_back({key, ts, id, 9, true, nextId});
      }
    } else if (op < 45) {  // put an index, from the caller's stack
      StorageObject idx;
      std::memset(&idx, 0, sizeof idx);
      // Types 1 and 3 both end up in the storage's single index object.
      idx.resType = rng() % 2 ? 1 : 3;
      hash_of(1000, idx.resHash);
      uint32_t id = nextId++;
      idx.data = payload(id);
      rec.inPut = true;
      st.putAndUpdate(&idx);
      rec.inPut = false;
      EXPECT_EQ(idx.data, nullptr) << "the payload passed to the storage";
      m.indexId = id;
      m.indexPending = true;
    } else if (op < 47) {  // a kind the storage never keeps
      uint8_t h[20];
      // Outside the keys 1 to 60, so the lookup below cannot find a segment stored by another
      // step.
      hash_of(5000, h);
      StorageObject* o = create_storage_object(nullptr, h, 0, 9);
      o->resType = 4;
      o->data = payload(nextId++);
      st.putAndUpdate(o);
      EXPECT_EQ(st.object_get(h, 2, 0), nullptr);
      free_storage_object(o, o->hashV, 0, false);
    } else if (op < 62) {  // lookups
      uint32_t key = 1 + rng() % 60;
      uint8_t h[20];
      hash_of(key, h);
      StorageObject* got = st.object_get(h, 2, 0);
      ModelSeg* s = m.find(key);
      ASSERT_EQ(got != nullptr, s != nullptr) << "step " << step;
      if (s) {
        EXPECT_EQ(payload_id(got), s->id);
        EXPECT_EQ(got->tsIdx, s->tsIdx);
        // Comparing the lifetime too shows that each sweep took off exactly one and each put
        // restarted it.
        EXPECT_EQ(got->ttl, s->ttl);
      }
      uint32_t ts = 1 + rng() % 80;
      StorageObject* byTs = st.object_get(nullptr, 2, ts);
      // Several segments can carry the same index, and the one stored first must win. If keys 3
      // and 7 were stored in that order with index 12, a lookup of 12 gives key 3.
      const ModelSeg* first = nullptr;
      for (const auto& x : m.segs)
        if (x.tsIdx == ts) {
          first = &x;
          break;
        }
      ASSERT_EQ(byTs != nullptr, first != nullptr);
      if (first) {
        EXPECT_EQ(payload_id(byTs), first->id);
      }
      EXPECT_EQ(st.object_get(nullptr, 2, 0), nullptr) << "no hash and index 0 is never found";
      // The index object is found even when it is empty; its payload id is then 0, the same as the
      // model's.
      EXPECT_EQ(payload_id(st.object_get(nullptr, 1, 0)), m.indexId);
    } else if (op < 70) {  // another owner locks a stored object
      uint32_t key = 1 + rng() % 60;
      uint8_t h[20];
      hash_of(key, h);
      StorageObject* got = st.object_get(h, 2, 0);
      if (got) {
        uint32_t hv = got->hashV;
        EXPECT_TRUE(lock_storage_object(got, hv, kStorageOwnerPtpClient));
        // Locks count per owner, not per call, so one release is enough later on.
        EXPECT_TRUE(lock_storage_object(got, hv, kStorageOwnerPtpClient)) << "a second lock of one owner";
        // The gen notes which stored object this is, because the key alone can later belong to a
        // newer one.
        held.push_back({got, hv, key, m.find(key)->gen, false});
      }
    } else if (op < 76 && !held.empty()) {  // and lets go
      size_t i = rng() % held.size();
      Held hd = held[i];
      held.erase(held.begin() + static_cast<long>(i));
      ModelSeg* now = m.find(hd.key);
      // The key may have been swept and stored again. If the held object had gen 40 and the key
      // now has gen 95, the held one is no longer stored, and this release must be its end.
      bool stillStored = now && now->gen == hd.gen;
      bool gone = free_storage_object(hd.obj, hd.hashV, kStorageOwnerPtpClient, false);
      // After a clear the pointer is stale, and the call must report that without the object being
      // there. The same object can also be in held twice; the second release then finds no lock of
      // this owner and changes nothing.
      if (hd.freedExpected) {
        EXPECT_TRUE(gone) << "a freed object is seen as gone";
      } else {
        // One release undoes both locks of this owner; the object lives on while stored.
        EXPECT_EQ(gone, !stillStored);
      }
    } else if (op < 90) {  // a reactor pass: the notices
      rec.seen.clear();
      st.handle_event();
      std::vector<Notice> want;
      // The index notice comes before those of the segments, which follow in stored order.
      if (m.indexPending) want.push_back({1, 0, m.indexId});
      for (auto& s : m.segs)
        if (s.pending) want.push_back({2, s.key, s.id});
      m.indexPending = false;
      for (auto& s : m.segs) s.pending = false;
      ASSERT_EQ(rec.seen.size(), want.size()) << "step " << step;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(rec.seen[i].type, want[i].type);
        EXPECT_EQ(rec.seen[i].key, want[i].key);
        EXPECT_EQ(rec.seen[i].id, want[i].id);
      }
    } else if (op < 99) {  // a sweep
      // A lifetime of 9 survives eight sweeps and is dropped by the ninth, when the model's count
      // reaches 0.
      st.handle_timeout(nullptr);
      // A swept object outlives the storage while another owner holds it.
      std::vector<ModelSeg> kept;
      for (auto& s : m.segs)
        if (--s.ttl > 0) kept.push_back(s);
      m.segs = kept;
    } else {  // a stream switch
      st.clearData();
      m.segs.clear();
      m.indexId = 0;
      m.indexPending = false;  // the flag stays in the storage, but its payload is gone
      // Every holder noted so far now has a stale pointer, and its later release must report the
      // object as gone.
      for (auto& hd : held) hd.freedExpected = true;
      // The index notice may still be pending in the storage; its payload is empty now.
      rec.seen.clear();
      st.handle_event();
      for (auto& n : rec.seen) EXPECT_EQ(n.id, 0u);
    }
    ASSERT_EQ(st.getResNums(), m.segs.size()) << "step " << step;
    ASSERT_FALSE(rec.fromInsidePut) << "a notice went out from inside a put";
  }
  // Lets go of what is still held. A swept object lives on only through such a hold and would
  // otherwise stay allocated.
  for (auto& hd : held) free_storage_object(hd.obj, hd.hashV, kStorageOwnerPtpClient, false);
}

TEST(StorageBase, MergeKeepsDurationNameAndLocks) {
  StorageBase st;
  uint8_t h[20];
  hash_of(1, h);
  StorageObject* a = create_storage_object(nullptr, h, 0, 9);
  a->resType = 2, a->tsIdx = 5, a->duration = 40, a->data = payload(1);
  a->name = static_cast<char*>(QZ_MALLOC(4));
  std::memcpy(a->name, "blk", 4);
  uint32_t ha = a->hashV;
  st.putAndUpdate(a);
  // Made with a lifetime of 2, yet the stored object must go back to 9, so the restart does not
  // take over the newcomer's value.
  StorageObject* b = create_storage_object(nullptr, h, 0, 2);
  b->resType = 2, b->tsIdx = 6, b->duration = 99, b->data = payload(2);
  st.handle_timeout(nullptr);
  st.handle_timeout(nullptr);
  EXPECT_EQ(a->ttl, 7);
  st.putAndUpdate(b);
  EXPECT_EQ(st.getResNums(), 1u);
  EXPECT_EQ(a->ttl, 9) << "a new put restarts the lifetime";
  EXPECT_EQ(payload_id(a), 2u);
  EXPECT_EQ(a->tsIdx, 6u);
  // Index and payload come from the new put, but a duration and a name that are already there
  // stay: 40 is kept and 99 is ignored.
  EXPECT_EQ(a->duration, 40u);
  EXPECT_STREQ(a->name, "blk");
  // Bit 0 is the test's own lock from creation and bit 3 the storage's. The merge must add or drop
  // neither.
  EXPECT_EQ(a->ownerBits, 0x9u);
  EXPECT_EQ(b->data, nullptr) << "the caller's object is left without data";
  free_storage_object(b, b->hashV, 0, false);
  EXPECT_FALSE(free_storage_object(a, ha, 0, false)) << "the storage still holds it";
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(st.getResNums(), 1u) << "sweep " << i + 1;
    st.handle_timeout(nullptr);
  }
  EXPECT_EQ(st.getResNums(), 1u) << "eight sweeps after the last put";
  st.handle_timeout(nullptr);
  EXPECT_EQ(st.getResNums(), 0u) << "the ninth sweep frees it";
  // The pointer now leads to freed memory. The call has to refuse it by pointer and stamp, without
  // reading the object.
  EXPECT_FALSE(lock_storage_object(a, ha, 1)) << "a stale pointer is never locked";
  EXPECT_TRUE(free_storage_object(a, ha, 1, false)) << "nor freed twice";
}

TEST(StorageBase, NoticesStillFlowAfter65536Puts) {
  StorageBase st;
  Recorder rec;
  st.register_handler(2, record, &rec);
  uint8_t h[20];
  hash_of(77, h);
  StorageObject* o = create_storage_object(nullptr, h, 0, 9);
  o->resType = 2, o->tsIdx = 1;
  uint32_t hv = o->hashV;
  // The same object each time, so the storage keeps one entry, and all these puts come to a single
  // notice at the pass below.
  for (int i = 0; i < 65535; ++i) st.putAndUpdate(o);
  st.handle_event();
  ASSERT_EQ(rec.seen.size(), 1u);
  st.putAndUpdate(o);  // the 65536th put
  st.handle_event();
  EXPECT_EQ(rec.seen.size(), 2u) << "a 16-bit count of all puts would have wrapped to 0 here";
  // The clear frees the object although the test still holds it; the release after it just sees it
  // as gone.
  st.clearData();
  free_storage_object(o, hv, 0, false);
}

TEST(StorageBase, AHandlerMayClearTheStorageDuringTheNotices) {
  StorageBase st;
  struct Ctx {
    StorageBase* st;
    int calls;
  } ctx{&st, 0};
  st.register_handler(
      2,
      [](STA_MSG*, void* c) {
        Ctx* x = static_cast<Ctx*>(c);
        ++x->calls;
        // Frees the objects still waiting for their notice while the storage is going through
        // them. It must not follow a pointer kept from before the call.
        x->st->clearData();  // a stream switch from inside a notice
        return 0;
      },
      &ctx);
  for (uint32_t k = 1; k <= 3; ++k) {
    uint8_t h[20];
    hash_of(k, h);
    StorageObject* o = create_storage_object(nullptr, h, 0, 9);
    o->resType = 2, o->tsIdx = k, o->data = payload(k);
    uint32_t hv = o->hashV;
    st.putAndUpdate(o);
    // With the producer's lock gone, the storage is the only holder of the three objects.
    free_storage_object(o, hv, 0, false);
  }
  st.handle_event();
  EXPECT_EQ(ctx.calls, 1) << "the others were freed by the first handler and are not announced";
  EXPECT_EQ(st.getResNums(), 0u);
}

TEST(StorageBase, APutFoundByIndexWithAnotherHashIsNotLost) {
  StorageBase st;
  uint8_t h1[20], h2[20];
  hash_of(1, h1);
  hash_of(2, h2);
  StorageObject* a = create_storage_object(nullptr, h1, 0, 9);
  a->resType = 2, a->tsIdx = 42;
  uint32_t ha = a->hashV;
  st.putAndUpdate(a);
  free_storage_object(a, ha, 0, false);
  // A put without a hash (first eight bytes zero) is matched by its index.
  StorageObject* b = create_storage_object(nullptr, h2, 0, 9);
  // Wipes only the hash bytes that are matched; the stamp was set at creation from the second hash
  // and stays. The put then has to find the stored object by index 42 although the stamps differ.
  std::memset(b->resHash, 0, 8);
  b->resType = 2, b->tsIdx = 42, b->data = payload(9);
  uint32_t hb = b->hashV;
  st.putAndUpdate(b);
  free_storage_object(b, hb, 0, false);
  EXPECT_EQ(st.getResNums(), 1u);
  // The sweep must still recognise the entry after the merge. If it went by the old stamp, it
  // would take the object for gone and drop it.
  st.handle_timeout(nullptr);
  EXPECT_EQ(st.getResNums(), 1u) << "the node is alive under the object's new stamp";
  EXPECT_EQ(payload_id(st.object_get(nullptr, 2, 42)), 9u);
}

TEST(StorageBase, TheEmbeddedIndexCannotBeLockedOrFreed) {
  StorageBase st;
  StorageObject* idx = st.object_get(nullptr, 1, 0);
  EXPECT_FALSE(lock_storage_object(idx, idx->hashV, 1));
  // The release takes the variable by reference and can set it to null, so a copy goes in and idx
  // stays usable for the comparison below.
  StorageObject* p = idx;
  EXPECT_TRUE(free_storage_object(p, idx->hashV, 1, true)) << "seen as no live record; never freed";
  EXPECT_EQ(st.object_get(nullptr, 1, 0), idx);
}

TEST(StorageBase, RecordFunctions) {
  uint8_t h[20];
  hash_of(3, h);
  uint8_t c[20];
  hash_of(4, c);
  StorageObject* o = create_storage_object(c, h, 1, 9);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->lockCount, 1);
  // Each owner has one bit, 1 << owner, so owner 1 gives 2.
  EXPECT_EQ(o->ownerBits, 2u);
  EXPECT_EQ(o->hashV, P2PUtils::calHaskV(h, 20, 0));
  EXPECT_EQ(std::memcmp(o->chanHash, c, 20), 0);
  uint32_t hv = o->hashV;
  EXPECT_TRUE(lock_storage_object(o, hv, 3));
  EXPECT_TRUE(lock_storage_object(o, hv, 3));
  // Three locks have been taken but there are two owners; a repeat by the same owner does not
  // count.
  EXPECT_EQ(o->lockCount, 2);
  EXPECT_FALSE(lock_storage_object(o, hv + 1, 3));
  EXPECT_FALSE(lock_storage_object(o, hv, 8)) << "owners are 0..7";
  EXPECT_FALSE(free_storage_object(o, hv, 0, false)) << "an owner without a lock changes nothing";
  EXPECT_EQ(o->lockCount, 2);
  StorageObject* same = o;
  // With a wrong stamp the object counts as gone, so the result is true, yet neither the object
  // nor the variable may change.
  EXPECT_TRUE(free_storage_object(same, hv + 1, 3, false));
  EXPECT_EQ(same, o) << "another stamp: variable left unchanged";
  // One release undoes both locks of owner 3, but owner 1 remains. Only its release frees the
  // object and sets the variable to null.
  EXPECT_FALSE(free_storage_object(o, hv, 3, false));
  EXPECT_TRUE(free_storage_object(o, hv, 1, false));
  EXPECT_EQ(o, nullptr);
  StorageObject* none = nullptr;
  EXPECT_TRUE(free_storage_object(none, 0, 0, false));
  EXPECT_EQ(create_storage_object(nullptr, nullptr, 0, 9), nullptr);
}

TEST(StorageBase, MasksCallbacksAddedDuringACallAndTheEmptyIndex) {
  StorageBase st;
  EXPECT_EQ(st.object_get(nullptr, 1, 0)->data, nullptr) << "no index yet";
  // Types 1 and 3 name the same embedded object.
  EXPECT_EQ(st.object_get(nullptr, 3, 0), &st.indexObject());
  Recorder onlyIndex, onlySegs, late;
  st.register_handler(1, record, &onlyIndex);
  st.register_handler(2, record, &onlySegs);
  struct Adder {
    StorageBase* st;
    Recorder* late;
    bool done;
  } adder{&st, &late, false};
  st.register_handler(
      2,
      [](STA_MSG*, void* ctx) {
        Adder* a = static_cast<Adder*>(ctx);
        // Adds a handler while the storage is going through its handlers, so growth of that list
        // must not upset the loop. The done flag keeps a later notice from adding it a second
        // time.
        if (!a->done) a->st->register_handler(2, record, a->late);
        a->done = true;
        return 0;
      },
      &adder);
  uint8_t h[20];
  hash_of(9, h);
  StorageObject* o = create_storage_object(nullptr, h, 0, 9);
  o->resType = 2, o->tsIdx = 1, o->data = payload(5);
  uint32_t hv = o->hashV;
  st.putAndUpdate(o);
  st.putAndUpdate(o);  // twice before the pass: one notice
  StorageObject idx;
  std::memset(&idx, 0, sizeof idx);
  idx.resType = 1;
  idx.data = payload(6);
  st.putAndUpdate(&idx);
  // The first put took the payload, so this one brings none. The check is only that the two puts
  // give one notice.
  st.putAndUpdate(&idx);
  st.handle_event();
  ASSERT_EQ(onlyIndex.seen.size(), 1u);
  EXPECT_EQ(onlyIndex.seen[0].type, 1u);
  ASSERT_EQ(onlySegs.seen.size(), 1u);
  EXPECT_EQ(onlySegs.seen[0].type, 2u);
  ASSERT_EQ(late.seen.size(), 1u) << "a handler added by a callback gets the same notice";
  st.clearData();  // frees by force, whatever the producer still holds
  EXPECT_TRUE(free_storage_object(o, hv, 0, false)) << "seen as gone, never read";
}

// The notices come from the reactor's event callback on its thread, the index
// notice first, after the put returned.
TEST(StorageBase, NoticesComeFromTheReactorsEventCallback) {
  // The reactor gets this lock at open and makes its passes under it. Holding it lets the test
  // thread use the storage without meeting the loop.
  critical_section lock;
  qz_select_reactor reactor;
  ASSERT_EQ(reactor.open(50, 4, "store", &lock), 0);
  StorageBase st;
  st.set_reactor(&reactor);
  ASSERT_EQ(st.initialize_base(nullptr), 0);
  st.start_work();
  struct Ctx {
    std::atomic<int> n{0};
    std::atomic<uint64_t> thread{0};
    std::vector<uint32_t> types;
  } ctx;
  st.register_handler(
      3,
      [](STA_MSG* m, void* c) {
        Ctx* x = static_cast<Ctx*>(c);
        x->types.push_back(m->type);
        x->thread = std::hash<std::thread::id>()(std::this_thread::get_id());
        // Counted last, after type and thread are written. Once the test sees 2, both notices are
        // complete.
        x->n.fetch_add(1);
        return 0;
      },
      &ctx);
  std::thread loop([&] { reactor.run_reactor_event_loop(); });
  uint8_t h[20];
  hash_of(11, h);
  StorageObject* o = create_storage_object(nullptr, h, 0, 9);
  o->resType = 2, o->tsIdx = 3, o->data = payload(1);
  uint32_t hv = o->hashV;
  StorageObject idx;
  std::memset(&idx, 0, sizeof idx);
  idx.resType = 3;
  idx.data = payload(2);
  lock.lock();  // the engine lock: the loop is between passes
  // The segment goes in first and the index second, so the order checked below cannot simply be
  // the order of the puts.
  st.putAndUpdate(o);
  st.putAndUpdate(&idx);
  EXPECT_EQ(ctx.n.load(), 0) << "nothing from inside the puts";
  lock.unlock();
  // Waits for about two seconds at least before giving up, so a lost notice ends in a failed
  // assertion and not in a hang.
  for (int i = 0; i < 2000 && ctx.n.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  lock.lock();
  ASSERT_EQ(ctx.n.load(), 2);
  EXPECT_EQ(ctx.types[0], 1u) << "index notice first";
  EXPECT_EQ(ctx.types[1], 2u);
  EXPECT_NE(ctx.thread.load(), std::hash<std::thread::id>()(std::this_thread::get_id()));
  st.stop_work();
  // Stopping twice must be accepted.
  st.stop_work();
  EXPECT_TRUE(st.stopped());
  // Given back before the join: a loop waiting for this lock could not finish its pass, and the
  // join would not return.
  lock.unlock();
  reactor.end_reactor_event_loop();
  loop.join();
  // The loop thread has ended, so the lock is no longer needed here.
  st.clearData();
  free_storage_object(o, hv, 0, false);
  reactor.close();
}


// A stopped storage asks the reactor for nothing: a put after stop_work stores
// the object but sends no notice, and a storage destroyed right after such a
// put is never called back (the reactor would call a freed handler).
TEST(StorageBase, AStoppedStorageNeverRegistersAndDestructionAlwaysUnregisters) {
  critical_section lock;
  qz_select_reactor reactor;
  ASSERT_EQ(reactor.open(50, 4, "store", &lock), 0);
  // Counts runs of a short timer on the same reactor, as proof that the loop really went round
  // while the test waited for a notice that must not come.
  std::atomic<uint64_t> passes{0};
  struct Counter : qz_event_handler {
    std::atomic<uint64_t>* n;
    int handle_timeout(void*) override { return n->fetch_add(1), 0; }
  } counter;
  counter.n = &passes;
  ASSERT_NE(reactor.schedule_timer(&counter, "passes", 1), 0u);
  std::thread loop([&] { reactor.run_reactor_event_loop(); });
  auto wait_passes = [&](uint64_t more) {
    // Counts from the present value, so each round waits for new passes. The 5000 tries keep a
    // stuck loop from hanging the test.
    uint64_t until = passes.load() + more;
    for (int i = 0; i < 5000 && passes.load() < until; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };

  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed after the put" : "kept after the put");
    lock.lock();  // the engine lock: the loop is between passes
    // On the heap, so that one round can destroy it while the reactor is still running.
    StorageBase* st = new StorageBase();
    st->set_reactor(&reactor);
    ASSERT_EQ(st->initialize_base(nullptr), 0);
    st->start_work();
    Recorder rec;
    st->register_handler(3, record, &rec);
    uint8_t h[20];
    hash_of(21, h);
    StorageObject* o = create_storage_object(nullptr, h, 0, 9);
    o->resType = 2, o->tsIdx = 5, o->data = payload(7);
    uint32_t hv = o->hashV;
    // Stopped before the puts, with the handler still registered. If a put asked the reactor for a
    // callback now, the recorder would show it.
    st->stop_work();
    st->putAndUpdate(o);
    StorageObject idx;
    std::memset(&idx, 0, sizeof idx);
    idx.resType = 3;
    idx.data = payload(8);
    st->putAndUpdate(&idx);
    EXPECT_EQ(st->getResNums(), 1u) << "a stopped storage still keeps what it is given";
    if (destroy) {
      // Done under the lock, so no pass can be inside the storage while it goes away.
      delete st;
      st = nullptr;
    }
    lock.unlock();
    wait_passes(20);
    // Taken again before reading the recorder, which a wrong notice would write from the loop's
    // thread.
    lock.lock();
    EXPECT_TRUE(rec.seen.empty()) << "no notice from a stopped storage";
    if (st) {
      st->clearData();
      delete st;
    }
    lock.unlock();
    // The test never let go of the object, yet it is gone in both rounds: by the clear when the
    // storage was kept, by the destructor when it was not.
    EXPECT_TRUE(free_storage_object(o, hv, 0, false));
  }
  reactor.end_reactor_event_loop();
  loop.join();
  // The counter lives on this stack, so its timer is removed before it goes out of scope, and only
  // after the loop thread has ended.
  reactor.cancel_timer(&counter, "passes");
  reactor.close();
}

}  // namespace
