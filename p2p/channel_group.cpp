/*
 * Tears address groups down from the inside out: texts and chunks go before their group, the group
 * before its list node. Each single-object call tolerates null and clears the caller's pointer.
 */
#include "p2p/channel_group.h"

#include <new>

#include "runtime/alloc.h"

void free_channel_group(channel_group*& group) {
  if (!group) return;
  if (group->cdn) {
    free_ex(group->cdn->server);
    free_ex(group->cdn->token);
    free_ex(group->cdn->header);
    free_ex(group->cdn);
  }
  while (channel_addr_chunk* c = group->chunks.pop_front()) free_ex(c);
  group->chunkCount = 0;
  if (group->info) {
    free_ex(group->info->desc);
    free_ex(group->info->extra);
    free_ex(group->info);
  }
  // free_ex only gives back the memory, so the destructor is run by hand while the block still
  // exists.
  group->~channel_group();
  free_ex(group);
  group = nullptr;
}

void free_channel_group_list_node(ChannelGroupNode*& node) {
  if (!node) return;
  free_channel_group(node->group);
  free_ex(node);
  node = nullptr;
}

void free_channel_group_list(Qz_List<ChannelGroupNode>& list) {
  while (ChannelGroupNode* n = list.pop_front()) free_channel_group_list_node(n);
  list.count = 0;
}
