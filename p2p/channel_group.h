// One group of a tracker address notice (1011, 1016): play servers with their
// address chunks, or a CDN address with its token and header texts. Texts are
// NUL-terminated copies; everything is owned by the group and freed with it.
#pragma once

#include <cstdint>

#include "runtime/qz_list.h"
#include "runtime/qz_os.h"

struct channel_group_info {
  uint64_t groupId;
  uint32_t descLen;
  char* desc;
  uint32_t extraLen;  // type 3 only
  char* extra;
};

struct channel_group_cdn {
  uint32_t serverLen;
  char* server;
  uint32_t tokenLen;
  char* token;  // null when the length is 0 (type 4)
  uint32_t headerLen;
  char* header;  // type 4
  uint8_t combine;
};

struct channel_addr_chunk : qz_list_node {
  uint64_t chunkId;
  uint32_t peerKind;
  uint32_t count;  // 1 to 5
  qz_sock_addr addrs[5];
};

struct channel_group {
  uint8_t type;  // 1 and 3 play servers, 2 and 4 CDN
  uint32_t value;
  channel_group_info* info;
  uint8_t tail[16];
  channel_group_cdn* cdn;  // types 2 and 4
  uint32_t chunkCount;
  Qz_List<channel_addr_chunk> chunks;  // types 1 and 3
  uint16_t flag;  // left to the channels
};

struct ChannelGroupNode : qz_list_node {
  channel_group* group;
};

// Frees the group, its texts and chunks; sets the pointer to null. Null is ignored.
void free_channel_group(channel_group*& group);
// Frees the node's group and the node; sets the pointer to null.
void free_channel_group_list_node(ChannelGroupNode*& node);
// Frees every node of the list and empties it.
void free_channel_group_list(Qz_List<ChannelGroupNode>& list);
