#include "p2p/storage_base.h"

#include <cstring>
#include <utility>
#include <vector>

#include "engine/object_value.h"
#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/select_reactor.h"

namespace {
const char* const kTimerName = "StorageBase";

bool is_index(uint32_t resType) { return resType == 1 || resType == 3; }
}  // namespace

StorageBase::StorageBase() : handlers_(sizeof(Handler), 8, 16) { std::memset(&indexObject_, 0, sizeof indexObject_); }

StorageBase::~StorageBase() {
  // No timer or event request may outlive the storage, whether or not it was stopped.
  stopped_ = 1;
  if (reactor()) reactor()->cancel_timer(this, kTimerName);
  handlers_.clear(0);
  clearData();
  task_ = nullptr;
}

int StorageBase::register_handler(uint32_t mask, storage_notify_fn callback, void* context) {
  Handler h{mask, callback, context};
  return handlers_.append(&h) ? 0 : -1;
}

int StorageBase::notifyMessage(STA_MSG* msg, storage_notify_fn skip) {
  if (!msg) return 0;
  // The count is read again after every callback: a handler added by a
  // callback is reached in the same call. Entries are copied out first, since
  // an append may move the table.
  for (uint32_t i = 0; i < handlers_.count; ++i) {
    Handler h = *static_cast<Handler*>(handlers_.at(i));
    if (h.callback == skip) continue;
    if ((msg->type & h.mask) && h.callback) h.callback(msg, h.context);
  }
  return 0;
}

bool StorageBase::alive(const ObjectNode* n) const { return storage_object_alive(n->obj, n->hashV); }

StorageBase::ObjectNode* StorageBase::getObject(const unsigned char* resHash, uint32_t tsIdx) {
  bool hashed = false;
  if (resHash)
    for (int i = 0; i < 8; ++i) hashed |= resHash[i] != 0;
  uint32_t h = hashed ? P2PUtils::calHaskV(resHash, 20, 0) : 0;
  if (!hashed && tsIdx == 0) return nullptr;
  for (ObjectNode* n = objects_.front(); n; n = objects_.next(n)) {
    if (!alive(n)) continue;
    if (hashed) {
      if (n->obj->hashV == h && std::memcmp(n->obj->resHash, resHash, 20) == 0) return n;
    } else if (n->obj->tsIdx == tsIdx) {
      return n;
    }
  }
  return nullptr;
}

StorageObject* StorageBase::object_get(const unsigned char* resHash, uint32_t resType, uint32_t tsIdx) {
  if (is_index(resType)) return &indexObject_;
  ObjectNode* n = getObject(resHash, tsIdx);
  return n ? n->obj : nullptr;
}

void StorageBase::update_object(StorageObject* dst, StorageObject* src) {
  if (!dst || !src || dst == src) return;
  dst->hashV = src->hashV;
  std::memcpy(dst->chanHash, src->chanHash, 20);
  std::memcpy(dst->resHash, src->resHash, 20);
  dst->resType = src->resType;
  dst->flag = src->flag;
  dst->source = src->source;
  dst->tsIdx = src->tsIdx;
  if (dst->data && dst->data != src->data) delete dst->data;
  dst->data = src->data;
  src->data = nullptr;
}

void StorageBase::setObject_ttl(StorageObject* obj) {
  if (obj) obj->ttl = is_index(obj->resType) ? kForever : kSegmentTtl;
}

int StorageBase::putAndUpdate(StorageObject* obj) {
  if (!obj) return 0;
  if (is_index(obj->resType)) {
    update_object(&indexObject_, obj);
    setObject_ttl(&indexObject_);
    ++indexPuts_;
  } else if (obj->resType == 4) {
    return 0;
  } else {
    ObjectNode* n = getObject(obj->resHash, obj->tsIdx);
    if (!n) {
      n = static_cast<ObjectNode*>(QZ_ZALLOC(sizeof(ObjectNode)));
      if (!n) return 0;  // the storage stays as it was, and no notice is asked for
      n->hashV = obj->hashV;
      lock_storage_object(obj, obj->hashV, kStorageOwnerStorage);
      n->obj = obj;
      ++resNums_;
      objects_.push_back(n);
    }
    update_object(n->obj, obj);
    // A put found by its index alone may bring another hash: the node follows
    // the object's new stamp, or the sweep would take it for dead and leak it.
    n->hashV = n->obj->hashV;
    setObject_ttl(n->obj);
    n->ready = 1;
    ++readyPuts_;
  }
  // A stopped storage keeps what it is given but asks the reactor for nothing:
  // stop_work already dropped its request and nothing would drop a new one.
  if (reactor() && !stopped_) reactor()->registerEventCallBack(this);
  return 0;
}

int StorageBase::handle_event() {
  if (indexPuts_ != 0) {
    indexPuts_ = 0;
    STA_MSG m{1, &indexObject_};
    notifyMessage(&m, nullptr);
  }
  if (readyPuts_ == 0) return 0;
  // The ready objects are taken first and announced afterwards: a handler may
  // clear the storage (a stream switch) while the notices go out, so the walk
  // never stands on a node that a callback freed.
  std::vector<std::pair<StorageObject*, uint32_t>> ready;
  for (ObjectNode* n = objects_.front(); n && ready.size() < readyPuts_; n = objects_.next(n)) {
    if (!alive(n) || !n->ready) continue;
    n->ready = 0;
    ready.emplace_back(n->obj, n->hashV);
  }
  // Counted since the last pass, not since construction: a count that wrapped
  // to 0 (or to a small number) would hold back the notices still pending.
  readyPuts_ = 0;
  for (const auto& r : ready) {
    if (!storage_object_alive(r.first, r.second)) continue;
    STA_MSG m{2, r.first};
    notifyMessage(&m, nullptr);
  }
  return 0;
}

void StorageBase::unlink(ObjectNode* node) {
  objects_.erase(node);
  if (resNums_ > 0) --resNums_;
}

int StorageBase::handle_timeout(void*) {
  if (stopped_) return -1;
  if (indexObject_.ttl >= 1 && indexObject_.ttl <= 0xFFFE) --indexObject_.ttl;
  ObjectNode* n = objects_.front();
  while (n) {
    ObjectNode* next = objects_.next(n);
    if (!alive(n)) {
      unlink(n);
      free_ex(n);
    } else {
      StorageObject* o = n->obj;
      if (o->ttl >= 1 && o->ttl <= 0xFFFE) --o->ttl;
      if (o->ttl == 0) {
        free_storage_object(o, n->hashV, kStorageOwnerStorage, false);
        unlink(n);
        free_ex(n);
      }
    }
    n = next;
  }
  return 0;
}

void StorageBase::free_object_node_mem(ObjectNode*& node) {
  if (!node) return;
  if (alive(node)) {
    StorageObject* o = node->obj;
    free_storage_object(o, node->hashV, kStorageOwnerStorage, true);
  }
  free_ex(node);
  node = nullptr;
}

void StorageBase::clearData() {
  delete indexObject_.data;
  indexObject_.data = nullptr;
  while (ObjectNode* n = objects_.front()) {
    unlink(n);
    free_object_node_mem(n);
  }
  resNums_ = 0;
}

int StorageBase::initialize_base(IChanTask* task) {
  task_ = task;
  if (!reactor() || reactor()->schedule_timer(this, kTimerName, 1000) == 0) {
    QZ_LOG_LEVEL_FATERR(0, "storage-base registor timer!");
    return 1;
  }
  return 0;
}

void StorageBase::stop_work() {
  if (stopped_) return;
  stopped_ = 1;
  if (reactor()) reactor()->cancel_timer(this, kTimerName);
}
