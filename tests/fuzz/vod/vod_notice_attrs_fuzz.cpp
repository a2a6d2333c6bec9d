// The attribute texts of a tracker's address notice as the VOD kinds read them: the extra
// text of a play-server group (type 3) or the token text of a CDN group (type 4), with any
// "mediaId", "hlsIndex", "fileKey", "playType", "Proxy-AuthId", "fileId" and "fileSize",
// taken by a catch-up, DRM or MPT/MPQ task (request or play task), handed to the real VOD
// P2P engine (the play-server link or the CDN switch), and then the index the task stores
// and the event text built from what the notice gave. The first byte chooses the kind, the
// group type, the task's kind of start and whether the group repeats the kept one; the
// rest is the attribute text (and, after a NUL, a CDN address and header).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "p2p/channel_group.h"
#include "runtime/alloc.h"
#include "runtime/qz_time.h"
#include "runtime/select_reactor.h"
#include "tests/vod/support/vod_task_rig.h"
#include "vod/vod_catchup_chan_task.h"
#include "vod/vod_drm_chan_task.h"
#include "vod/vod_file_storage.h"
#include "vod/vod_mpt_mpq_chan_task.h"

namespace {

uint64_t g_us = 2000000000ull;
uint64_t fuzz_clock() { return g_us; }

const unsigned char kHash[20] = {0x4E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0x4F};
const char kIndex[] = "#EXTM3U\n#EXTINF:4,\nseg0.ts\n#EXT-X-ENDLIST\n";

// A kind with the rig's cache, publisher and memory storage and the real P2P engine.
template <class Kind>
class FuzzKind : public Kind {
 public:
  using Kind::Kind;

 protected:
  IVodTaskCache* createCache() override { return new qztest::RigCache(); }
  IVodTaskPublisher* createPublisher() override { return new qztest::RigPublisher(); }
  IVodTaskMStore* createMemStorage() override { return new qztest::RigMStore(); }
};

char* dup(const std::string& s) {
  char* p = static_cast<char*>(QZ_MALLOC(s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

ChannelGroupNode* make_node(uint8_t type, uint8_t tail, const std::string& attrs, const std::string& server,
                            const std::string& header) {
  auto* node = static_cast<ChannelGroupNode*>(QZ_ZALLOC(sizeof(ChannelGroupNode)));
  void* mem = node != nullptr ? QZ_ZALLOC(sizeof(channel_group)) : nullptr;
  if (mem == nullptr) {
    free_ex(node);
    return nullptr;
  }
  channel_group* g = new (mem) channel_group();
  node->group = g;
  g->type = type;
  std::memset(g->tail, tail, sizeof(g->tail));
  g->info = static_cast<channel_group_info*>(QZ_ZALLOC(sizeof(channel_group_info)));
  if (g->info != nullptr) {
    g->info->groupId = 31;
    g->info->desc = dup("pm");
    g->info->descLen = 2;
    if (type == 3) {
      g->info->extra = dup(attrs);
      g->info->extraLen = static_cast<uint32_t>(attrs.size());
    }
  }
  if (type == 3) {
    auto* c = static_cast<channel_addr_chunk*>(QZ_ZALLOC(sizeof(channel_addr_chunk)));
    if (c != nullptr) {
      c->chunkId = 5;
      c->peerKind = 1;
      c->count = 1;
      c->addrs[0] = qz_sock_addr{2, 7100, 0x0A000001};
      g->chunks.push_back(c);
    }
  } else {
    g->cdn = static_cast<channel_group_cdn*>(QZ_ZALLOC(sizeof(channel_group_cdn)));
    if (g->cdn != nullptr) {
      g->cdn->server = dup(server);
      g->cdn->serverLen = static_cast<uint32_t>(server.size());
      g->cdn->header = dup(header);
      g->cdn->headerLen = static_cast<uint32_t>(header.size());
      g->cdn->token = dup(attrs);
      g->cdn->tokenLen = static_cast<uint32_t>(attrs.size());
      g->cdn->combine = tail & 3;
    }
  }
  return node;
}

struct Setup {
  Setup() {
    qz_set_mono_clock_source(fuzz_clock);
    char dir[] = "/tmp/qz-fuzz-notice-XXXXXX";
    if (mkdtemp(dir) != nullptr) CVodFileStorage::instance()->set_dir_root(dir);
    reactor.open(32, 4, "fuzz", nullptr);
    CVodChanTask::set_connect_id(0x5151);
    CVodChanTask::set_allow_seeder(1);
  }
  qz_select_reactor reactor;
  qztest::RigTracker tracker;
};

CVodKindChanTask* make_task(uint8_t kind, uint8_t requestInfo) {
  switch (kind % 3) {
    case 0:
      return new FuzzKind<CVodCatchupChanTask>(kHash, 9, 65536, 0, 0, 1, 0, requestInfo);
    case 1:
      return new FuzzKind<CVodDrmChanTask>(kHash, 9, 65536, 0, 0, 7, 0, requestInfo);
    default:
      return new FuzzKind<CVodMptMpqChanTask>(kHash, 9, 65536, 0, 0, 1, 0, requestInfo);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup();
  if (size < 1 || size > 8192) return 0;
  const uint8_t mode = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t cut = rest.find('\0');
  const std::string attrs = rest.substr(0, cut);
  std::string server, header;
  if (cut != std::string::npos) {
    const std::string tail = rest.substr(cut + 1);
    const size_t cut2 = tail.find('\0');
    server = tail.substr(0, cut2);
    if (cut2 != std::string::npos) header = tail.substr(cut2 + 1);
  }
  const uint8_t type = (mode & 4) ? 4 : 3;
  const uint8_t requestInfo = (mode & 8) ? 1 : 0;
  CVodKindChanTask* task = make_task(mode, requestInfo);
  if (task->create(&setup->reactor, &setup->tracker) == 0) {
    const std::string start = (mode % 3 == 0) ? "epgId=E1&start=5&duration=6&ph=10.0.0.9:7100"
                                              : "fkey=K&fid=F&resNetDisk=d&fsize=9&resTtNum=T&nduser=u&ndpwd=p"
                                                "&ndlgtyp=l&ph=10.0.0.9:7100";
    task->startPlay("item", start.c_str());
    // A second notice of the same group, or a new one, after the first.
    const int notices = (mode & 16) ? 2 : 1;
    for (int i = 0; i < notices; ++i) {
      ChannelGroupNode* node = make_node(type, (mode & 32) && i ? 0x11 : static_cast<uint8_t>(0x11 + i), attrs,
                                         server, header);
      if (node == nullptr) continue;
      const channel_group* g = node->group;
      const char* text = g->type == 3 ? (g->info != nullptr ? g->info->extra : nullptr)
                                      : (g->cdn != nullptr ? g->cdn->token : nullptr);
      task->addrNotify(node, text);
    }
    task->requestIndexContent(kHash, 20, "index.m3u8", 10, "KEY", 3);
    task->getIndexAndNotify(reinterpret_cast<const unsigned char*>(kIndex), sizeof(kIndex) - 1, 3);
    g_us += 50000;
    task->handle_timeout(nullptr);
    task->force_close();
  }
  delete task;
  CVodFileStorage::instance()->remove_chan_node_and_data(kHash);
  return 0;
}
