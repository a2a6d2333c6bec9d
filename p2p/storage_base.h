// The resource storage of one channel: its current index in one embedded
// object, its segments in a list with a time to live, the registered handlers
// and the notices that tell them what was stored. Notices never go out from
// inside a put: the storage asks the reactor for its one-shot event callback.
#pragma once

#include <cstdint>

#include "engine/i_res_storage.h"
#include "p2p/storage_object.h"
#include "runtime/event_handler.h"
#include "runtime/qz_list.h"
#include "runtime/vs_vector.h"

class IChanTask;

class StorageBase : public qz_event_handler, public IResStorage {
 public:
  static constexpr uint16_t kSegmentTtl = 9;
  static constexpr uint16_t kForever = 0xFFFF;

  struct ObjectNode : qz_list_node {
    uint32_t hashV;  // the object's stamp when the node was made
    uint32_t ready;  // a type-2 notice is pending
    StorageObject* obj;
  };

  StorageBase();
  ~StorageBase() override;
  StorageBase(const StorageBase&) = delete;
  StorageBase& operator=(const StorageBase&) = delete;

  int register_handler(uint32_t mask, storage_notify_fn callback, void* context) override;
  StorageObject* object_get(const unsigned char* resHash, uint32_t resType, uint32_t tsIdx) override;
  int notifyMessage(STA_MSG* msg, storage_notify_fn skip) override;
  int putAndUpdate(StorageObject* obj) override;
  uint32_t getResNums() override { return resNums_; }
  virtual void setObject_ttl(StorageObject* obj);

  // Keeps the task and starts the one-second sweep "StorageBase" on the
  // reactor the subclass attached. 0, or 1 when the reactor refused the timer.
  int initialize_base(IChanTask* task);
  void start_work() { stopped_ = 0; }
  void stop_work();
  void clearData();

  int handle_event() override;
  int handle_timeout(void* name) override;

  ObjectNode* getObject(const unsigned char* resHash, uint32_t tsIdx);
  static void update_object(StorageObject* dst, StorageObject* src);
  bool stopped() const { return stopped_ != 0; }
  const StorageObject& indexObject() const { return indexObject_; }

 private:
  struct Handler {
    uint32_t mask;
    storage_notify_fn callback;
    void* context;
  };
  bool alive(const ObjectNode* n) const;
  void free_object_node_mem(ObjectNode*& node);
  void unlink(ObjectNode* node);

  IChanTask* task_ = nullptr;
  uint32_t stopped_ = 0;
  uint16_t indexPuts_ = 0;
  uint16_t readyPuts_ = 0;  // list puts since the last notices pass
  vs_vector handlers_;
  StorageObject indexObject_;
  uint32_t resNums_ = 0;
  Qz_List<ObjectNode> objects_;
};
