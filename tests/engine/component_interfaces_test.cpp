// The component interfaces are second bases of their implementations: a
// pointer handed out as the interface must reach the implementing object, with
// its arguments intact (GCC 12 without -fno-ipa-cp passes 0 for `length` here).
#include <gtest/gtest.h>

#include "engine/i_comm_base.h"
#include "engine/i_down_engine.h"
#include "engine/i_res_storage.h"

namespace {

struct FirstBase {
  virtual ~FirstBase() {}
  int tag = 7;
};

struct Storage : FirstBase, IResStorage {
  uint32_t puts = 0;
  int register_handler(uint32_t, storage_notify_fn, void*) override { return 0; }
  StorageObject* object_get(const unsigned char*, uint32_t, uint32_t) override { return nullptr; }
  int notifyMessage(STA_MSG*, storage_notify_fn) override { return 0; }
  int putAndUpdate(StorageObject*) override { return static_cast<int>(++puts); }
  uint32_t getResNums() override { return puts; }
};

struct Comm : FirstBase, ICommBase {
  int last_len = 0;
  int sendmsg_to(const unsigned char*, int length, qz_sock_addr*, uint32_t, uint32_t, bool, bool) override {
    return last_len = length;
  }
  int sendmsg_to_adds(const unsigned char*, int length, qz_sock_addr*, int count, int times, uint32_t,
                      uint32_t, bool, bool) override {
    return length * count * times;
  }
  int register_handle(uint32_t, comm_msg_fn, void*) override { return 0; }
  int change_qel_port() override { return 0; }
  uint16_t get_socket_port() override { return 41000; }
};

TEST(ComponentInterfaces, SecondBasePointersReachTheImplementation) {
  Storage storage;
  IResStorage* is = &storage;
  EXPECT_NE(static_cast<void*>(is), static_cast<void*>(&storage));  // inside the object
  EXPECT_EQ(is->putAndUpdate(nullptr), 1);
  EXPECT_EQ(static_cast<Storage*>(is)->tag, 7);
  EXPECT_EQ(is->getResNums(), 1u);

  Comm comm;
  ICommBase* ic = &comm;
  EXPECT_EQ(ic->sendmsg_to(nullptr, 52, nullptr, 0, 4000, false, false), 52);
  EXPECT_EQ(ic->sendmsg_to_adds(nullptr, 10, nullptr, 3, 2, 0, 0, false, false), 60);
  EXPECT_EQ(static_cast<Comm*>(ic)->last_len, 52);
  EXPECT_EQ(ic->get_socket_port(), 41000);
  // Deleting through the interface runs the whole destructor chain.
  ICommBase* owned = new Comm;
  delete owned;
}

}  // namespace
