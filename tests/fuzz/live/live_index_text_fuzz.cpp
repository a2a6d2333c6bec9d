// The way of a common peer's index notice to the text the player is shown: a server peer
// first gives an index (its key and map URIs become the trusted ones), then a common peer
// sends a text of the input's making; both go through the live peer notify into the real
// live download engine and the storage. Whatever the channel then keeps as its index (the
// text the player gets and other peers are sent) must name no other place: each segment line
// a relative name with a segment number, each URI attribute one the server peer gave, no
// "//" elsewhere, no control character but the line ends.
// Input: the common peer's text; an odd last byte asks for a key line in the server peer's
// index.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/object_value.h"
#include "live/live_peer_notify.h"
#include "p2p/storage_object.h"
#include "runtime/byte_order.h"
#include "runtime/p2p_utils.h"
#include "runtime/zlib_utils.h"
#include "tests/live/support/live_notify_node.h"
#include "tests/p2p/support/fake_mono_clock.h"
#include "tests/p2p/support/ptp_node.h"
#include "tests/runtime/support/loopback_udp.h"

namespace {

const char kTrustedKey[] = "https://cdn.example/k/1.key";

void put32(std::vector<uint8_t>& b, uint32_t v) {
  b.resize(b.size() + 4);
  qz::store_be32(b.data() + b.size() - 4, v);
}

// A HaveContent notice (type 4034) of index `ts` from `p` carrying `text` masked with `key`.
std::vector<uint8_t> notice(Peer* p, uint32_t ts, const std::string& text, uint32_t key) {
  std::vector<uint8_t> d(52, 0);
  qz::store_be32(d.data() + 4, 0x7d055ffd);
  qz::store_be32(d.data() + 8, 0x00010008);
  qz::store_be32(d.data() + 12, 4034);
  qz::store_be64(d.data() + 16, p->connectId);
  qz::store_be32(d.data() + 24, p->ownCertifyCode);
  qz::store_be32(d.data() + 28, 1);
  put32(d, 1);   // HLS index
  put32(d, ts);
  d.insert(d.end(), qztest::notify_chan_hash(), qztest::notify_chan_hash() + 20);
  put32(d, 0);  // no ready list
  std::vector<uint8_t> payload(4);
  qz::store_be32(payload.data(), key);
  payload.insert(payload.end(), text.begin(), text.end());
  P2PUtils::randDatOrd(key, payload.data() + 4, uint32_t(text.size()));
  put32(d, uint32_t(payload.size()));
  d.insert(d.end(), payload.begin(), payload.end());
  put32(d, 7);    // stream
  put32(d, 100);  // time stamp
  d.push_back(0);  // hops
  d.resize(d.size() + 8);
  qz::store_be32(d.data() + 48, uint32_t(d.size() - 52));
  return d;
}

struct World {
  qztest::FakeMonoClock clock;
  qztest::LiveNotifyNode node{0xB0B0000000000078ULL, 9, true};
  qztest::LoopbackUdp server, common;
  Peer* ps = nullptr;
  Peer* pc = nullptr;
  bool ok = false;
  World() {
    ZlibUtils::initZlib();
    if (!node.open(qztest::test_base_port(2), 50)) return;
    ps = node.linkAnnounced(0xD100, qztest::loopback_addr(server.port()), Peer::kKindServer, 0x7654321);
    pc = node.linkAnnounced(0xD101, qztest::loopback_addr(common.port()), Peer::kKindCommon, 0x7654322);
    ok = ps != nullptr && pc != nullptr;
  }
};

bool control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// The rules, written again without the guard's code.
void check_kept(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (char c : line)
      if (control(c) && c != '\t') __builtin_trap();
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos) continue;
    line = line.substr(b);
    if (line[0] == '#') {
      std::string rest = line;
      size_t k;
      while ((k = rest.find(kTrustedKey)) != std::string::npos) rest.erase(k, sizeof kTrustedKey - 1);
      if (rest.find("//") != std::string::npos) __builtin_trap();
      for (size_t u = rest.find("URI="); u != std::string::npos; u = rest.find("URI=", u + 4))
        if (rest.compare(u + 4, 2, "\"\"") != 0) __builtin_trap();
      continue;
    }
    if (line[0] == '/' || line[0] == '\\') __builtin_trap();
    const size_t colon = line.find(':');
    const size_t slash = line.find_first_of("/?#");
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) __builtin_trap();
    if (line.find("ts") == std::string::npos || line.find('_') == std::string::npos) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  static uint32_t ts = 1000;
  if (!w->ok || size > 1100) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  const bool withKey = size > 0 && (data[size - 1] & 1) != 0;
  std::string trusted = "#EXTM3U\n#X-EXTRA:ts=100,sid=7\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(ts) + "\n";
  if (withKey) trusted += std::string("#EXT-X-KEY:METHOD=AES-128,URI=\"") + kTrustedKey + "\",IV=0x01\n";
  trusted += "#EXTINF:2.0,\nname_" + std::to_string(ts) + ".ts\n";
  while (trusted.size() < 80) trusted += "#\n";
  const uint32_t key = size >= 4 ? qz::load_be32(data) : 0;

  qz_sock_addr fromServer = qztest::loopback_addr(w->server.port());
  qz_sock_addr fromCommon = qztest::loopback_addr(w->common.port());
  std::vector<uint8_t> d = notice(w->ps, ts, trusted, key ^ 0x5A5A5A5Au);
  w->node.task.engine.proc_msg(d.data(), static_cast<int>(d.size()), fromServer);
  d = notice(w->pc, ts + 1, text, key);
  w->node.task.engine.proc_msg(d.data(), static_cast<int>(d.size()), fromCommon);
  ts += 2;

  StorageObject* idx = w->node.storage.object_get(w->node.task.m_chanHash, 1, 0);
  if (idx != nullptr && idx->data != nullptr) {
    const uint32_t len = idx->data->getLength();
    const unsigned char* bytes = len >= 4 ? idx->data->getValueBuf(0, len) : nullptr;
    if (bytes != nullptr) {
      std::string kept(reinterpret_cast<const char*>(bytes) + 4, len - 4);
      P2PUtils::randDatOrd(qz::load_be32(bytes), &kept[0], uint32_t(kept.size()));
      check_kept(kept);
    }
  }
  uint8_t buf[2048];
  while (w->server.recv(buf, sizeof buf) >= 0) {
  }
  while (w->common.recv(buf, sizeof buf) >= 0) {
  }
  return 0;
}
