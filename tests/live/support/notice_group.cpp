/*
 * Builds one channel_group in allocator memory, filled in step by step by chained calls. The group
 * has one owner at a time: this object, until into passes it to a list node. cdn and addrs write
 * through g, so they must come before into, which leaves it null.
 */
#include "tests/live/support/notice_group.h"

#include <cstring>
#include <new>

#include "runtime/alloc.h"

namespace qztest {

namespace {

// Copies the closing NUL too, while the length fields set by the callers leave it out.
char* copy(const std::string& s) {
  char* p = static_cast<char*>(QZ_MALLOC(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

NoticeGroup::NoticeGroup(uint8_t type, uint32_t value, const std::string& desc, const std::string& tail) {
  g = new (QZ_ZALLOC(sizeof(channel_group))) channel_group();
  g->type = type;
  g->value = value;
  // Takes at most 16 bytes; a shorter tail fills only the front of the field.
  std::memcpy(g->tail, tail.data(), tail.size() < 16 ? tail.size() : 16);
  g->info = static_cast<channel_group_info*>(QZ_ZALLOC(sizeof(channel_group_info)));
  g->info->groupId = 11;
  g->info->desc = copy(desc);
  g->info->descLen = static_cast<uint32_t>(desc.size());
}

NoticeGroup::~NoticeGroup() { free_channel_group(g); }

NoticeGroup& NoticeGroup::cdn(const std::string& server, const std::string& token, uint8_t combine) {
  g->cdn = static_cast<channel_group_cdn*>(QZ_ZALLOC(sizeof(channel_group_cdn)));
  g->cdn->server = copy(server);
  g->cdn->serverLen = static_cast<uint32_t>(server.size());
  g->cdn->token = copy(token);
  g->cdn->tokenLen = static_cast<uint32_t>(token.size());
  g->cdn->combine = combine;
  return *this;
}

NoticeGroup& NoticeGroup::addrs(const std::vector<qz_sock_addr>& a, uint64_t chunkId, uint32_t kind) {
  auto* c = static_cast<channel_addr_chunk*>(QZ_ZALLOC(sizeof(channel_addr_chunk)));
  c->chunkId = chunkId;
  c->peerKind = kind;
  // At most 5 addresses go into a chunk: of 7 given, the first 5 are kept.
  c->count = static_cast<uint32_t>(a.size() < 5 ? a.size() : 5);
  for (uint32_t i = 0; i < c->count; ++i) c->addrs[i] = a[i];
  g->chunks.push_back(c);
  ++g->chunkCount;
  return *this;
}

ChannelGroupNode* NoticeGroup::into(Qz_List<ChannelGroupNode>& list) {
  auto* n = static_cast<ChannelGroupNode*>(QZ_ZALLOC(sizeof(ChannelGroupNode)));
  n->group = g;
  g = nullptr;
  list.push_back(n);
  return n;
}

ChannelGroupNode* NoticeGroup::node() {
  node_.group = g;
  return &node_;
}

}  // namespace qztest
