// Wire rates: encode and decode per protocol family, the transport's receive
// path in datagrams per second, and storage lookups with a live channel's
// number of objects.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/object_value.h"
#include "p2p/chan_comm.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/ptt_message.h"
#include "p2p/ptt_retry_codec.h"
#include "p2p/storage_base.h"
#include "p2p/tracker_msg_head.h"
#include "runtime/bit_set.h"
#include "runtime/byte_order.h"
#include "runtime/p2p_utils.h"

namespace {

const uint8_t kHash[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// The whole message is crafted anew in each turn, so the figure covers filling in the fields as
// well as whatever masking craft does.
void BM_PeerControlEncode(benchmark::State& s) {
  set_protocol_rand(0, 0x1A2B3C4D);
  uint8_t buf[256];
  for (auto _ : s) {
    uint32_t n = CP2PMsgHeader::MsgHave::craft(buf, sizeof buf, 1, 2, 3, 2, 100, kHash, kHash, 7, 9);
    benchmark::DoNotOptimize(n);
  }
  s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_PeerControlEncode);

void BM_PeerControlDecode(benchmark::State& s) {
  set_protocol_rand(0, 0x1A2B3C4D);
  uint8_t img[256], buf[256];
  // Crafted once outside the timed loop. Each turn decodes a fresh copy, because cleanOrd works in
  // place and a second pass over the same bytes would not start from the wire form.
  uint32_t n = CP2PMsgHeader::MsgHave::craft(img, sizeof img, 1, 2, 3, 2, 100, kHash, kHash, 7, 9);
  for (auto _ : s) {
    std::memcpy(buf, img, n);
    CP2PMsgHeader::cleanOrd(buf, n);
    CP2PMsgHeader::MsgHave::Fields f;
    benchmark::DoNotOptimize(CP2PMsgHeader::MsgHave::parse(buf, n, f));
  }
  s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_PeerControlDecode);

// Models a sender that keeps one piece image and rewrites only what differs between sends: the
// fixed header parts are written once, before the loop, and the variable ones in each turn.
void BM_PieceEncode(benchmark::State& s) {
  set_protocol_rand(1, 0);
  std::vector<uint8_t> img(1400, 0x5A);
  // 1352 is the 1400 bytes of the datagram less 48.
  PttMessage::updateHeadFix(img.data(), 1400, 10, PttMessage::SERVER_ID, 1352, 2);
  PttMessage::PttPieceRsp::updateHeader(img.data(), 1400, 1000000, 800, 5, 0, 0);
  uint32_t seq = 0;
  for (auto _ : s) {
    // From the second turn on the image still carries the order buildOrd gave it, so it is undone
    // before fields are rewritten, and applied again after the last change.
    PttMessage::cleanOrd(img.data(), 1400);
    PttMessage::updateHeadVar(img.data(), 1400, 1, 2, ++seq, PttMessage::CODE_PIECE, 7, 9, 1);
    PttMessage::PttPieceRsp::updateHeaderVar(img.data(), seq);
    PttMessage::buildOrd(img.data(), 1400);
    benchmark::DoNotOptimize(img.data());
  }
  s.SetItemsProcessed(s.iterations());
  s.SetBytesProcessed(s.iterations() * 1400);
  // The setting is made by a free function and not on an object, so it is put back for the
  // benchmarks that run after this one.
  set_protocol_rand(0, 0);
}
BENCHMARK(BM_PieceEncode);

void BM_PieceDecode(benchmark::State& s) {
  set_protocol_rand(0, 0x1A2B3C4D);
  std::vector<uint8_t> img(1400, 0x5A), buf(1400);
  PttMessage::updateHeadFix(img.data(), 1400, 10, PttMessage::SERVER_ID, 1352, 2);
  PttMessage::PttPieceRsp::updateHeader(img.data(), 1400, 1000000, 800, 5, 0, 0);
  PttMessage::updateHeadVar(img.data(), 1400, 1, 2, 3, PttMessage::CODE_PIECE, 7, 9, 1);
  PttMessage::buildOrd(img.data(), 1400);
  for (auto _ : s) {
    // Only the bytes the decoding changes or reads are restored, so that copying 1400 bytes does
    // not swamp the figure; the rest of the buffer stays zero.
    std::memcpy(buf.data(), img.data(), 72);  // the header and fixed body part
    PttMessage::cleanOrd(buf.data(), 1400);
    PttMessage::PttPieceRsp::Fields f;
    benchmark::DoNotOptimize(PttMessage::PttPieceRsp::parse(buf.data(), 1400, f));
  }
  s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_PieceDecode);

void BM_TrackerAnnounceDecode(benchmark::State& s) {
  // A reply with 20 groups of 5 addresses.
  std::vector<uint8_t> d(36 + 8 + 20 * (13 + 30) + 6, 0);
  // The sizes add up to 36 + 8 + 20 * 43 + 6 = 910 bytes, so the length stored at offset 32 is 910
  // - 36 = 874.
  qz::store_be32(d.data() + 4, CTrackerMsgHead::PROTOCOL_ID);
  qz::store_be32(d.data() + 12, 1004);
  qz::store_be32(d.data() + 32, static_cast<uint32_t>(d.size() - 36));
  qz::store_be32(d.data() + 36, 20);
  // A group takes 43 bytes: 13 of head, whose last four hold the address count, and 5 addresses of
  // 6 bytes. The count of group 1 is thus at 44 + 43 + 9 = 96.
  for (int g = 0; g < 20; ++g) qz::store_be32(d.data() + 44 + g * 43 + 9, 5);
  for (auto _ : s) {
    CTrackerMsgHead::CAnnounceResponse::Fields f;
    benchmark::DoNotOptimize(CTrackerMsgHead::CAnnounceResponse::parse(d.data(), static_cast<uint32_t>(d.size()), f));
  }
  s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_TrackerAnnounceDecode);

void BM_TrackerConnectEncode(benchmark::State& s) {
  uint8_t buf[512];
  // The length 40 passed below is these 39 characters and the terminating zero; change the two
  // together.
  const char* info = "VER-2.8T14 compile:Dec 21 2026 22:00:00";
  for (auto _ : s)
    benchmark::DoNotOptimize(CTrackerMsgHead::CProtoTrackerMsgConnect::craft(buf, sizeof buf, 1, 2, 3, "a=1&b=2", 1, 0,
                                                                             nullptr, 0, info, 40));
  s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_TrackerConnectEncode);

// 20,480 pieces with 1 %, 10 % and 50 % missing, 640 bytes of room.
void BM_RetryCodeDecode(benchmark::State& s) {
  CBitSet b(20480);
  b.reset(true);
  // The step between missing pieces: 1 % gives 100, 10 % gives 10 and 50 % gives 2, which clears
  // 205, 2048 and 10240 bits.
  uint32_t every = static_cast<uint32_t>(100 / s.range(0));
  for (uint32_t i = 0; i < 20480; i += every) b.clear_bit(i);
  uint8_t out[640];
  for (auto _ : s) {
    // Goes in as the room and is read by the decoder as the coded length, so it is set again in
    // each turn. The turn times coding and decoding together.
    uint32_t len = sizeof out;
    ptt_retry_packet_code(b, out, len, 0, nullptr, 0);
    vs_stack<unsigned int> st;
    benchmark::DoNotOptimize(ptt_retry_packet_decode(out, len, 20480, st));
  }
  s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_RetryCodeDecode)->Arg(1)->Arg(10)->Arg(50);

// `ctx` is the pointer given at registration, here the address of a uint64_t counter.
int count_fn(unsigned char*, int, qz_sock_addr&, void* ctx) {
  ++*static_cast<uint64_t*>(ctx);
  return 0;
}

// The receive path from a received datagram to its handler.
void BM_ChanCommReceivePath(benchmark::State& s) {
  CChanComm comm;
  uint64_t calls = 0;
  comm.register_handle(kQzPeerCtrlProtocolId, count_fn, &calls);
  comm.register_handle(kQzPttServerProtocolId, count_fn, &calls);
  set_protocol_rand(0, 0x1A2B3C4D);
  std::vector<uint8_t> img(1400, 0x5A), buf(1400);
  PttMessage::updateHeadFix(img.data(), 1400, 10, PttMessage::SERVER_ID, 1352, 2);
  PttMessage::updateHeadVar(img.data(), 1400, 1, 2, 3, PttMessage::CODE_PIECE, 7, 9, 1);
  PttMessage::buildOrd(img.data(), 1400);
  qz_sock_addr from{2, 1, 0x7F000001};
  for (auto _ : s) {
    // The receive path unmasks the datagram in place, so its first 48 bytes are restored in each
    // turn.
    std::memcpy(buf.data(), img.data(), 48);
    comm.handle_datagram(buf.data(), 1400, from);
  }
  s.SetItemsProcessed(s.iterations());
  set_protocol_rand(0, 0);
}
BENCHMARK(BM_ChanCommReceivePath);

// Lookups by index and by hash among a live channel's objects (about 30 segments).
void BM_StorageLookup(benchmark::State& s) {
  StorageBase st;
  const int n = static_cast<int>(s.range(0));
  std::vector<std::vector<uint8_t>> hashes;
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> h(20, 0);
    h[0] = 0xA5;
    // The index makes the hashes differ, in bytes 4 to 7 only; the other bytes are the same for
    // all the objects.
    qz::store_be32(h.data() + 4, static_cast<uint32_t>(i));
    hashes.push_back(h);
    StorageObject* o = create_storage_object(nullptr, h.data(), 0, 9);
    o->resType = 2;
    // Indexes start at 1, since the lookup by hash below passes 0 in the index's place.
    o->tsIdx = static_cast<uint32_t>(i + 1);
    st.putAndUpdate(o);
    free_storage_object(o, o->hashV, 0, false);
  }
  int i = 0;
  for (auto _ : s) {
    // Walks the objects round and round: with 30 of them, turn 29 asks for index 30 and turn 30
    // for index 1 again.
    benchmark::DoNotOptimize(st.object_get(nullptr, 2, static_cast<uint32_t>(1 + i % n)));
    benchmark::DoNotOptimize(st.object_get(hashes[static_cast<size_t>(i % n)].data(), 2, 0));
    ++i;
  }
  // Each turn makes two lookups, one by index and one by hash.
  s.SetItemsProcessed(s.iterations() * 2);
}
BENCHMARK(BM_StorageLookup)->Arg(30)->Arg(300);

}  // namespace
