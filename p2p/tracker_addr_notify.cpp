// Address notices of the tracker protocol (1011, 1016).
#include <cstring>
#include <new>

#include "p2p/tracker_msg_head.h"
#include "runtime/alloc.h"
#include "runtime/byte_reader.h"
#include "runtime/log.h"

namespace {

// What differs between notices 1011 and 1016: the log formats and the two group type numbers. One
// parser serves both by taking this as a parameter.
struct Texts {
  const char* oom;     // "AddrNotify out of memory:%d"
  const char* many;    // "...,error ipnums(%d) in comm-peer!"
  const char* many2;   // "...,error ipnums(%d) in non-comm-peer!"
  const char* type;    // "... wrong addr type:%d num:%d"
  uint8_t typeAddr;    // 1 or 3
  uint8_t typeCdn;     // 2 or 4
};

const Texts k1011 = {"AddrNotify out of memory:%d%s", "AddrNotify,error ipnums(%d) in comm-peer!",
                     "AddrNotify,error ipnums(%d) in non-comm-peer!", "AddrNotify wrong addr type:%d num:%d", 1, 2};
const Texts k1016 = {"addrNotifyExtraHeader out of memory:%d%s", "addrNotifyExtraHeader,error ipnums(%d) in comm-peer!",
                     "addrNotifyExtraHeader,error ipnums(%d) in non-comm-peer!",
                     "addrNotifyExtraHeader wrong addr type:%d num:%d", 3, 4};

// A NUL-terminated copy of a length-prefixed text; false when the length runs
// past the datagram or memory is short (oom set).
bool read_text(qz_byte_reader& r, uint32_t& len, char*& out, bool& oom) {
  // blob32 also fills len, which the copy below depends on.
  const uint8_t* p = r.blob32(len);
  if (!p) return false;
  // Widened before the + 1, because a 32-bit length of 0xFFFFFFFF would wrap to a zero-byte
  // request.
  out = static_cast<char*>(QZ_MALLOC(static_cast<uint64_t>(len) + 1));
  if (!out) {
    oom = true;
    return false;
  }
  std::memcpy(out, p, len);
  out[len] = '\0';
  return true;
}

// Zeroed memory with the object constructed in place, so a group is released through
// free_channel_group and not with delete. Null when memory is short.
channel_group* new_group() {
  void* mem = QZ_ZALLOC(sizeof(channel_group));
  return mem ? new (mem) channel_group() : nullptr;
}

// One group at r's position; null (and the reason logged) when it is discarded.
channel_group* parse_group(qz_byte_reader& r, uint8_t combine, uint32_t left, const Texts& t) {
  channel_group* g = new_group();
  if (!g) {
    QZ_LOG_LEVEL_ERR(1, t.oom, left, ", cg");
    return nullptr;
  }
  // ok gathers parse failures so that they meet at one exit that frees the group. oom only decides
  // whether that exit also logs a memory shortage.
  bool oom = false, ok = true;
  g->type = r.u8();
  g->info = static_cast<channel_group_info*>(QZ_ZALLOC(sizeof(channel_group_info)));
  if (!g->info) {
    QZ_LOG_LEVEL_ERR(1, t.oom, left, ", desc");
    free_channel_group(g);
    return nullptr;
  }
  g->info->groupId = r.u64();
  // A group starts with its type byte, a 64-bit id, a length-prefixed description and a 32-bit
  // value; the type then decides how the body is read. After a failed text the next read still
  // happens, but its result is dropped with the group.
  ok = read_text(r, g->info->descLen, g->info->desc, oom);
  g->value = r.u32();
  if (ok && r.ok() && g->type == t.typeAddr) {
    uint64_t id = r.u64();
    uint8_t kind = r.u8();
    uint32_t n = r.u32();
    // Tested before n is used, since a read past the end gives no meaningful count.
    if (!r.ok()) {
      ok = false;
    } else if (kind == 0 && n > 5) {
      // Kind 0 may list at most 5 addresses, which fit one chunk; the other kinds may list up to
      // 100, or 20 chunks.
      QZ_LOG_LEVEL_ERR(1, t.many, static_cast<int>(n));
      ok = false;
    } else if (kind != 0 && n > 100) {
      QZ_LOG_LEVEL_ERR(1, t.many2, static_cast<int>(n));
      ok = false;
    } else if (!r.has(6ull * n)) {
      // Each address takes 6 bytes, 4 for the ip and 2 for the port. Checking the whole run first
      // means that no chunk is allocated for a list the datagram can't hold.
      ok = false;
    }
    // Addresses are stored in chunks of five: n = 12 gives chunks of 5, 5 and 2. Each chunk
    // repeats the id and kind, so it can be read without its neighbours.
    for (uint32_t i = 0; ok && i < n; i += 5) {
      channel_addr_chunk* c = static_cast<channel_addr_chunk*>(QZ_ZALLOC(sizeof(channel_addr_chunk)));
      if (!c) {
        QZ_LOG_LEVEL_ERR(1, t.oom, left, ", qel addr");
        ok = false;
        break;
      }
      c->chunkId = id;
      c->peerKind = kind;
      c->count = n - i < 5 ? n - i : 5;
      for (uint32_t k = 0; k < c->count; ++k) {
        c->addrs[k].family = 2;
        c->addrs[k].ip = r.u32();
        c->addrs[k].port = r.u16();
      }
      g->chunks.push_back(c);
      ++g->chunkCount;
    }
    // Type 3 alone carries one more text after the addresses; type 1 goes straight to the tail.
    if (ok && g->type == 3) ok = read_text(r, g->info->extraLen, g->info->extra, oom);
  } else if (ok && r.ok() && g->type == t.typeCdn) {
    g->cdn = static_cast<channel_group_cdn*>(QZ_ZALLOC(sizeof(channel_group_cdn)));
    if (!g->cdn) {
      QZ_LOG_LEVEL_ERR(1, t.oom, left, ", cdn addr");
      free_channel_group(g);
      return nullptr;
    }
    // Only this kind of group keeps the combine value; address groups ignore the parameter.
    g->cdn->combine = combine;
    ok = read_text(r, g->cdn->serverLen, g->cdn->server, oom);
    if (ok && g->type == 2) {
      ok = read_text(r, g->cdn->tokenLen, g->cdn->token, oom);
    } else if (ok) {
      // Type 4: the token and header texts are there only when their lengths are not 0.
      uint32_t tl = r.u32();
      if (tl != 0 && r.ok()) {
        // The length was read only to see whether it is 0, so step back 4 bytes and let read_text
        // take it again with the text. A zero length stays consumed and leaves the token fields
        // zeroed.
        r.seek(r.pos() - 4);
        ok = read_text(r, g->cdn->tokenLen, g->cdn->token, oom);
      }
      // Not read after a failed token, because the position would no longer be at the header
      // length.
      uint32_t hl = ok ? r.u32() : 0;
      if (ok && hl != 0 && r.ok()) {
        r.seek(r.pos() - 4);
        ok = read_text(r, g->cdn->headerLen, g->cdn->header, oom);
      }
    }
  } else if (ok && r.ok()) {
    // The size of an unknown body can't be told, so neither the tail nor the next group could be
    // found; the parse has to stop here.
    QZ_LOG_LEVEL_ERR(1, t.type, g->type, static_cast<int>(left));
    ok = false;
  }
  // Both kinds of group end with 16 raw bytes, and a group without them is discarded.
  if (ok && r.has(16)) {
    r.bytes(g->tail, 16);
  } else {
    ok = false;
  }
  if (oom) QZ_LOG_LEVEL_ERR(1, t.oom, left, ", token");
  // The single exit for parse errors: texts and chunks already attached to the group are given up
  // with it, so the steps above need no clean-up of their own.
  if (!ok || !r.ok()) {
    free_channel_group(g);
    return nullptr;
  }
  return g;
}

// Parses count groups from offset and appends them to list. offset moves on only after a group has
// been listed, so on failure it still marks the start of the group that failed, and the groups
// before it stay in list.
bool parse_part(const uint8_t* d, uint32_t len, uint32_t count, uint32_t& offset, Qz_List<ChannelGroupNode>& list,
                uint8_t combine, const Texts& t) {
  qz_byte_reader r(d, len);
  if (!r.seek(offset)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    channel_group* g = parse_group(r, combine, count - i, t);
    if (!g) return false;
    ChannelGroupNode* n = static_cast<ChannelGroupNode*>(QZ_ZALLOC(sizeof(ChannelGroupNode)));
    if (!n) {
      QZ_LOG_LEVEL_ERR(1, t.oom, count - i, " cgnode");
      free_channel_group(g);
      return false;
    }
    n->group = g;
    list.push_back(n);
    offset = static_cast<uint32_t>(r.pos());
  }
  return true;
}

bool parse_notice(const uint8_t* d, uint32_t len, Qz_List<ChannelGroupNode>& list, uint32_t type, const Texts& t,
                  bool second_log_with_count) {
  CTrackerMsgHead::Header h;
  // d[36] holds the first part's group count, hence the minimum of 37 bytes; the groups begin
  // right after it.
  if (!CTrackerMsgHead::parse_header(d, len, h) || h.msgType != type || len < 37) return false;
  uint32_t offset = 37;
  if (!parse_part(d, len, d[36], offset, list, 0, t)) return false;
  // A second part needs at least its count and combine bytes. With len 100, offset 98 qualifies,
  // while offset 99 leaves a single byte that is ignored.
  if (offset + 1 < len) {
    // A second part replaces the first.
    free_channel_group_list(list);
    uint8_t g2 = d[offset];
    uint8_t combine = d[offset + 1];
    offset += 2;
    if (second_log_with_count)
      QZ_LOG_LEVEL_ERR(3, "addr notify, combine:%d,%d", combine, g2);
    else
      QZ_LOG_LEVEL_ERR(3, "addr notify with extra header, combine:%d", combine);
    // The first part's groups are already freed here, so a failure leaves at most the second
    // part's leading groups in list.
    return parse_part(d, len, g2, offset, list, combine, t);
  }
  return true;
}

}  // namespace

// A false result can come with groups already in list, so the caller still has to release them.
bool CTrackerMsgHead::CAddrNotify::parse_addr(const uint8_t* d, uint32_t len, Qz_List<ChannelGroupNode>& list) {
  return parse_notice(d, len, list, TYPE, k1011, true);
}

// Parses a single part with the 1011 type numbers, for a caller that has read the count and
// combine bytes itself.
bool CTrackerMsgHead::CAddrNotify::parse_part_addr(const uint8_t* d, uint32_t len, uint32_t count, uint32_t& offset,
                                                   Qz_List<ChannelGroupNode>& list, uint8_t combine) {
  return parse_part(d, len, count, offset, list, combine, k1011);
}

// Same walk as for 1011, but groups are recognised by types 3 and 4, which brings in the extra
// text and the optional token and header.
bool CTrackerMsgHead::CAddrNotifyWithExtraHeader::parse_addr(const uint8_t* d, uint32_t len,
                                                             Qz_List<ChannelGroupNode>& list) {
  return parse_notice(d, len, list, TYPE, k1016, false);
}

bool CTrackerMsgHead::CAddrNotifyWithExtraHeader::parse_part_addr(const uint8_t* d, uint32_t len, uint32_t count,
                                                                  uint32_t& offset, Qz_List<ChannelGroupNode>& list,
                                                                  uint8_t combine) {
  return parse_part(d, len, count, offset, list, combine, k1016);
}
