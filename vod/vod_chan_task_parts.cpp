// The parts a VOD task is made of by default: the VOD P2P engine (through its link), and the
// disk cache, memory storage and publisher behind the task's faces.
#include "vod/vod_chan_task.h"

#include <new>

#include "vod/vod_p2p_engine_link.h"
#include "vod/vod_task_file_cache.h"
#include "vod/vod_task_mstore_link.h"
#include "vod/vod_task_publisher_link.h"

IVodP2PEngine* CVodChanTask::createP2PEngine() { return new (std::nothrow) CVodP2PEngineLink(); }

IVodTaskCache* CVodChanTask::createCache() { return new (std::nothrow) CVodTaskFileCache(m_chanHash); }

IVodTaskPublisher* CVodChanTask::createPublisher() { return new (std::nothrow) CVodTaskPublisherLink(); }

IVodTaskMStore* CVodChanTask::createMemStorage() { return new (std::nothrow) CVodTaskMStoreLink(); }
