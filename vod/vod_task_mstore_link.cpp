/*
 * Starts the memory storage, with the task filling two of its roles.
 */
#include "vod/vod_task_mstore_link.h"

#include "vod/vod_chan_task.h"

int CVodTaskMStoreLink::initialize(qz_select_reactor* reactor, CVodChanTask* task) {
  return storage.initialize(reactor, task, task);
}
