// The parts a VOD task is made of by default: the CDN-only engine until the task has a VOD
// P2P engine, and the disk cache, memory storage and publisher behind the task's faces.
#include "vod/vod_chan_task.h"

#include <new>

#include "vod/vod_cdn_engine.h"

IVodP2PEngine* CVodChanTask::createP2PEngine() { return new (std::nothrow) CVodCdnEngine(); }

IVodTaskCache* CVodChanTask::createCache() { return nullptr; }

IVodTaskPublisher* CVodChanTask::createPublisher() { return nullptr; }

IVodTaskMStore* CVodChanTask::createMemStorage() { return nullptr; }
