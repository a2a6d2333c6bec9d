/*
 * Turns each call of the tracker into plain values a test can compare later, copying texts,
 * addresses and datagrams out of the caller's buffers. The record fake answers lookups by scanning
 * its list from the front. The hash helpers at the top give both classes the same upper-case hex
 * form.
 */
#include "tests/vod/support/vod_tracker_host.h"

#include <cstring>

namespace qztest {

namespace {

// The length decides where the text ends, so p needs no terminating zero.
std::string text(const char* p, uint32_t n) { return p ? std::string(p, n) : std::string(); }

}  // namespace

std::string hash_hex(const uint8_t* hash) {
  static const char* x = "0123456789ABCDEF";
  std::string s;
  // High half first: byte 0xAB adds x[10] and x[11], "AB".
  for (int i = 0; i < 20; ++i) s += x[hash[i] >> 4], s += x[hash[i] & 15];
  return s;
}

std::vector<uint8_t> hash_bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  // Digits go in pairs and an odd last one is dropped: "ABC" gives the single byte 0xAB. A pair
  // such as "zz" makes stoul throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

RecordingVodHost::~RecordingVodHost() {
  // These nodes were unlinked from the tracker's list in addrNotify, so the host has to free them.
  for (ChannelGroupNode* n : taken) free_channel_group_list_node(n);
}

void RecordingVodHost::proc_msg_p2p_manage(unsigned char* data, int length, qz_sock_addr& from, uint8_t kind) {
  // The three proc_msg methods differ only in the route number they store.
  datagrams.push_back({0, std::vector<uint8_t>(data, data + length), from, kind});
}

void RecordingVodHost::proc_msg_ptp_client(unsigned char* data, int length, qz_sock_addr& from, uint8_t kind) {
  datagrams.push_back({1, std::vector<uint8_t>(data, data + length), from, kind});
}

void RecordingVodHost::proc_msg_ptp_server(unsigned char* data, int length, qz_sock_addr& from, uint8_t kind) {
  datagrams.push_back({2, std::vector<uint8_t>(data, data + length), from, kind});
}

void RecordingVodHost::notify_peers(unsigned char* hash, vs_vector& list, uint32_t peerCount, uint32_t seederCount) {
  Peers p{hash ? std::string(reinterpret_cast<const char*>(hash), 20) : std::string(), {}, peerCount, seederCount};
  // The cast is unchecked: the list must hold pointers to AddrChunk. Each chunk is copied by
  // value.
  for (uint32_t i = 0; i < list.count; ++i) p.chunks.push_back(*static_cast<CTrackerMsgHead::AddrChunk*>(list.at(i)));
  peers.push_back(p);
}

void RecordingVodHost::notify_SDPRequest(unsigned char*, uint64_t, qz_sock_addr*, uint32_t, uint32_t, const char*,
                                         uint32_t, uint8_t) {
  ++relays;
}

void RecordingVodHost::addrNotify(Qz_List<ChannelGroupNode>& list) {
  std::vector<Group> groups;
  for (ChannelGroupNode* n = list.front(); n; n = list.next(n)) {
    channel_group* g = n->group;
    // The empty braces stand for desc, server, token, header, extra and addrs, in the order Group
    // declares them. A group without info gets id 0.
    Group out{g->type, g->info ? g->info->groupId : 0, {}, {}, {}, {}, {}, {}};
    if (g->info) {
      out.desc = text(g->info->desc, g->info->descLen);
      out.extra = text(g->info->extra, g->info->extraLen);
    }
    if (g->cdn) {
      out.server = text(g->cdn->server, g->cdn->serverLen);
      out.token = text(g->cdn->token, g->cdn->tokenLen);
      out.header = text(g->cdn->header, g->cdn->headerLen);
    }
    // Flattens the chain in order: chunks of 3 and 2 addresses become one list of 5.
    for (channel_addr_chunk* c = g->chunks.front(); c; c = g->chunks.next(c))
      for (uint32_t i = 0; i < c->count; ++i) out.addrs.push_back(c->addrs[i]);
    groups.push_back(out);
  }
  notices.push_back(groups);
  // Done after the copy, so the notice still shows the group that is taken. Erasing the node first
  // keeps it from having two owners.
  if (takeFirst && list.count > 0) {
    ChannelGroupNode* first = list.front();
    list.erase(first);
    taken.push_back(first);
  }
}

void RecordingVodHost::clear_chan(const unsigned char* hash) { cleared.push_back(hash_hex(hash)); }

void RecordingVodHost::requestInfoToPlay(const unsigned char* hash) { infoRequests.push_back(hash_hex(hash)); }

void RecordingVodHost::notifyReceverEvent(int code, const char*, const char*) { events.push_back(code); }

uint32_t RecordingVodHost::getPlayingChanLockCid(uint64_t* ids, uint32_t capacity) {
  uint32_t n = 0;
  // Stops at the smaller of the two sizes: capacity 2 with three locked ids returns 2.
  for (; n < capacity && n < lockedIds.size(); ++n) ids[n] = lockedIds[n];
  return n;
}

unsigned char* RecordingVodHost::getAccountId(uint16_t* length) {
  // The length includes the terminating zero: "vod-aid-1" reports 10. The pointer leads into
  // account itself, so changing that string can invalidate it.
  if (length) *length = static_cast<uint16_t>(account.size() + 1);
  return reinterpret_cast<unsigned char*>(&account[0]);
}

unsigned char* RecordingVodHost::getMsgSendBufS(uint32_t& size) {
  // Every call hands out the same buffer, so a new message overwrites the last.
  size = sizeof sendBuf_;
  return sendBuf_;
}

VodTrackerRecord FakeVodRecords::make(const std::string& hashHex, uint8_t vodType, uint8_t state, uint8_t cacheType) {
  VodTrackerRecord r;
  std::memset(&r, 0, sizeof r);
  std::vector<uint8_t> h = hash_bytes(hashHex);
  // A hash shorter than 20 bytes keeps zeros at its end, and a longer one is cut.
  std::memcpy(r.resHash, h.data(), h.size() < 20 ? h.size() : 20);
  r.resVodType = vodType;
  r.state = state;
  r.cacheType = cacheType;
  return r;
}

uint32_t FakeVodRecords::get_resources(VodTrackerRecord* out, uint32_t max, uint8_t kind, int withRequestItems) {
  // Only this listing depends on analysed; the lookups by hash below ignore it.
  if (!analysed) return 0;
  uint32_t n = 0;
  for (const VodTrackerRecord& r : records) {
    if (n >= max) break;
    // Request items come with either kind when asked for, while kind 1 adds VOD records and kind 2
    // catch-up ones.
    bool take = (withRequestItems && r.resVodType == TYPE_REQUEST_ITEM) || (kind == 1 && r.resVodType == TYPE_VOD) ||
                (kind == 2 && r.resVodType == TYPE_CATCHUP);
    if (take) out[n++] = r;
  }
  return n;
}

bool FakeVodRecords::get_resource(const uint8_t* hash, VodTrackerRecord* out) {
  for (const VodTrackerRecord& r : records) {
    if (std::memcmp(r.resHash, hash, 20) != 0) continue;
    // A null out just asks whether the hash is known.
    if (out) *out = r;
    return true;
  }
  return false;
}

bool FakeVodRecords::setServerStatus(const uint8_t* hash, uint32_t status) {
  for (VodTrackerRecord& r : records) {
    if (std::memcmp(r.resHash, hash, 20) != 0) continue;
    // Changes the stored record, so later lookups return the new status. An unknown hash leaves no
    // entry in statusSets.
    r.serverStatus = status;
    statusSets.emplace_back(hash_hex(hash), status);
    return true;
  }
  return false;
}

}  // namespace qztest
