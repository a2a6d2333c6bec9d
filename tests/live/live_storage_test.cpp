// The live storage: a stream switch drops what it holds, the task's pre-close leaves its
// sweep running and only the force-close stops it.
#include "live/live_storage.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/object_value.h"
#include "p2p/storage_object.h"
#include "runtime/select_reactor.h"

namespace {

// Builds one live segment. The four bytes of ts open the resource id, so two different ts values
// never share an id, and the last byte is set to 1 so that ts 0 gives no all-zero id. The caller
// gives it back with free_storage_object under the same owner tag.
StorageObject* segment(uint32_t ts) {
  uint8_t chan[20] = {1}, res[20] = {0};
  std::memcpy(res, &ts, sizeof ts);
  res[19] = 1;
  StorageObject* o = create_storage_object(chan, res, kStorageOwnerCreator, 9);
  o->resType = 2;
  o->tsIdx = ts;
  o->data = new CObjectValue();
  o->data->setLength(1316, true);
  return o;
}

TEST(LiveStorageTest, SwitchDropsEverythingAndOnlyTheForceCloseStopsIt) {
  qz_select_reactor reactor;
  ASSERT_EQ(reactor.open(20, 4, "livestore", nullptr), 0);
  CLiveStorage storage;
  ASSERT_EQ(storage.initialize(&reactor, nullptr), 0);
  storage.start_work();
  StorageObject* objs[3];
  for (uint32_t i = 0; i < 3; ++i) {
    objs[i] = segment(100 + i);
    storage.putAndUpdate(objs[i]);
    // The creator's hold ends right after the put, so the later lookup of 101 finds an object that
    // the storage itself keeps.
    free_storage_object(objs[i], objs[i]->hashV, kStorageOwnerCreator, false);
  }
  EXPECT_EQ(storage.getResNums(), 3u);

  storage.close(false);
  EXPECT_FALSE(storage.stopped()) << "the pre-close leaves it serving";
  EXPECT_NE(storage.object_get(nullptr, 2, 101), nullptr);

  storage.onSwitchStream();
  EXPECT_EQ(storage.getResNums(), 0u);
  EXPECT_EQ(storage.object_get(nullptr, 2, 101), nullptr);

  storage.close(true);
  EXPECT_TRUE(storage.stopped());
  // A repeated force-close must leave the storage stopped.
  storage.close(true);
  EXPECT_TRUE(storage.stopped());
}

}  // namespace
