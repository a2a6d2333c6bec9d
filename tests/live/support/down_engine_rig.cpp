#include "down_engine_rig.h"

#include <zlib.h>

#include <cstring>

#include "delivery/rpd_playlist_base.h"
#include "engine/object_value.h"
#include "p2p/storage_object.h"
#include "runtime/byte_order.h"
#include "runtime/p2p_utils.h"

namespace qztest {

// The result is the key in four big-endian bytes, then the masked body. With key 0x11223344, body
// byte 0 is XORed with 0x11, byte 3 with 0x44 and byte 4 with 0x11 again. An empty body gives the
// key alone.
std::vector<uint8_t> index_payload(const std::string& body, uint32_t key) {
  std::vector<uint8_t> out(4 + body.size());
  qz::store_be32(out.data(), key);
  std::memcpy(out.data() + 4, body.data(), body.size());
  // Masking is its own inverse: a word-wise XOR with the key written big-endian.
  for (size_t i = 0; i < body.size(); ++i) out[4 + i] ^= uint8_t(key >> (24 - 8 * (i % 4)));
  return out;
}

// Both ends are included, and a from above to gives the header alone. A tenths of 25 writes "2.5",
// while 0 leaves the EXTINF lines out.
std::string hls_text(uint32_t from, uint32_t to, uint32_t tenths) {
  std::string t = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" +
                  std::to_string(from) + "\n";
  for (uint32_t i = from; i <= to; ++i) {
    if (tenths != 0) t += "#EXTINF:" + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + ",\n";
    t += "seg_" + std::to_string(i) + ".ts\n";
  }
  return t;
}

std::string compress(const std::string& text, bool gzip) {
  z_stream z{};
  // Window bits of 15 give a zlib wrapper, and adding 16 turns it into gzip.
  deflateInit2(&z, 9, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY);
  // Everything is compressed in one deflate call, so the buffer must hold the worst case. The
  // extra 32 bytes cover the gzip wrapper, which is longer than the zlib one.
  std::string out(compressBound(uLong(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Each pair is an init number and the segments listed under it, so a second pair models a change
// of init in mid-playlist.
std::string rpd_text(const std::vector<std::pair<uint32_t, std::vector<uint32_t>>>& inits, uint32_t targetSec) {
  std::string t = "HEADER:VERSION=3,TARGETDURATION=" + std::to_string(targetSec) + ",SEQUENCE=1,TS=1766350000,SH=7\n" +
                  "TRACK-INF:ID=1,TYPE=video,CODECS=avc1.64001e,BANDWIDTH=1500000;\n";
  for (const auto& init : inits) {
    t += "INIT:URI=init_" + std::to_string(init.first) + ".mp4\nINIT-INF:ID=1,RANGE=0-800;\n";
    for (uint32_t s : init.second)
      t += "SEGMENT:URI=seg_" + std::to_string(s) + ".m4s\nSEGMENT-INF:ID=1,DURATION=" + std::to_string(targetSec) +
           ".000,RANGE=0-1000;\n";
  }
  return t;
}

// ---------------------------------------------------------------- storage

int RigStorage::register_handler(uint32_t, storage_notify_fn cb, void* ctx) {
  // A refusal leaves the callback unset, so later messages go nowhere.
  if (refuse) return refuse;
  callback = cb;
  context = ctx;
  return 0;
}

int RigStorage::notifyMessage(STA_MSG* msg, storage_notify_fn) { return callback ? callback(msg, context) : 0; }

int RigStorage::putAndUpdate(StorageObject* obj) {
  puts.push_back(obj->tsIdx);
  // Missing or empty data is recorded as an empty string, which keeps puts and payloads in step by
  // index.
  uint32_t len = obj->data != nullptr ? obj->data->getLength() : 0;
  const unsigned char* p = len ? obj->data->getValueBuf(0, len) : nullptr;
  payloads.emplace_back(reinterpret_cast<const char*>(p), p ? len : 0);
  // As the storage base does with an index: the payload moves into its own object.
  delete obj->data;
  obj->data = nullptr;
  return 0;
}

// ---------------------------------------------------------------- P2P engine

int RigP2P::selectPeer(uint32_t tsIdx, uint32_t resType, unsigned char*, Peer** peers, unsigned int* kind, uint32_t&,
                       uint32_t) {
  // Recorded before the early return, so a search that finds nothing still counts.
  selects.push_back(tsIdx);
  selectTypes.push_back(resType);
  if (resType == 4 && !serverPeer) return 0;
  // A marker address, not a real Peer: it may be counted and passed on but never dereferenced.
  static Peer* const dummy = reinterpret_cast<Peer*>(uintptr_t(0x1000));
  for (int i = 0; i < peersFound && i < 8; ++i) peers[i] = dummy;
  if (kind != nullptr) *kind = selectReason;
  return peersFound;
}

int RigP2P::startDownloadFile(StorageObject* obj, Peer**, uint32_t n, uint32_t a, uint32_t b, uint32_t c) {
  starts.push_back(StartCall{"peers", obj->tsIdx, obj->resType, n, a, b, c, ""});
  return startResult;
}

uint32_t RigP2P::startSubscribeBk(uint32_t tsIdx, uint32_t tag, uint32_t lvl, uint32_t, uint8_t type, Peer**,
                                  StorageObject* obj) {
  starts.push_back(StartCall{type == 4 ? "seeder" : "subscribe", tsIdx, obj->resType, tag, lvl, type, 0, ""});
  return subscribeTag;
}

int RigP2P::downloadBlockFromCdn(const char* uri, uint32_t tsIdx, uint32_t duration, uint16_t timeoutSec,
                                 uint8_t resType) {
  starts.push_back(StartCall{"cdn", tsIdx, resType, duration, timeoutSec, 0, 0, uri != nullptr ? uri : ""});
  // Without a cdn hook the download counts as started and returns 1.
  return cdn ? cdn(uri, tsIdx, duration, timeoutSec, resType) : 1;
}

// ---------------------------------------------------------------- task

RigTask::RigTask() : StubChanTask(nullptr, 11) {
  std::snprintf(m_shortName, sizeof(m_shortName), "rig");
  for (int i = 0; i < 20; ++i) m_chanHash[i] = uint8_t(0xC0 + i);
  m_taskType = 1;
}

RigTask::~RigTask() {
  // Deletes the playlists that pushRpdPlaylist accepted.
  for (RPDPlaylistBase* p : rpds) delete p;
}

int RigTask::pushM3U8(RESIDXINFO_S* entries, uint32_t count) {
  // Copies the entries, so they can be checked after the caller's array is gone.
  m3u8s.emplace_back(entries, entries + count);
  return 0;
}

void RigTask::notifyFailed(uint32_t tsIdx, uint32_t code, uint32_t type) { failures.push_back(Failure{tsIdx, code, type}); }

void RigTask::onReciveIndex(unsigned char* data, uint16_t length, uint32_t) {
  texts.emplace_back(reinterpret_cast<const char*>(data), length);
}

int RigTask::pushRpdPlaylist(RPDPlaylistBase* playlist) {
  // On 0 the playlist is not kept and the rig will not delete it; on 1 the rig owns it.
  if (!takeRpd) return 0;
  rpds.push_back(playlist);
  return 1;
}

}  // namespace qztest
