// One queued event on its way to the host: the player buffers queue their start-up key
// points as these, and the publishers queue theirs.
#pragma once

#include "runtime/qz_list.h"

struct EventMsg : qz_list_node {
  int code;
  char* name;   // heap text or null, owned
  char* value;  // heap text or null, owned
};

// A node with copies of the texts; null for a null name or when memory fails (logged
// "chan buffer base, out of memory").
EventMsg* getEventMsgNode(int code, const char* name, const char* value);
// Frees the node and its texts and nulls the pointer; null is ignored.
void free_event_msg(EventMsg*& event);
