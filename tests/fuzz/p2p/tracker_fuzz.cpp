// Every tracker reply reader over hostile bytes, after unmasking.
#include <cstdint>
#include <cstring>
#include <memory>

#include "p2p/tracker_msg_head.h"

// Unmasks an exactly sized copy of the input and runs the tracker reply readers over it one by
// one, regardless of message type. Where a reader returns a range, its last byte is read to prove
// that the range lies within the datagram.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::unique_ptr<uint8_t[]> d(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(d.get(), data, size);
  uint32_t n = static_cast<uint32_t>(size);
  using TR = CTrackerMsgHead;
  TR::cleanOrd(d.get(), n);
  const uint8_t* p = d.get();
  volatile uint8_t s = 0;
  {
    TR::CMsgConnectResponse::Fields f;
    if (TR::CMsgConnectResponse::parse(p, n, f) && f.token2.len) s = f.token2.data[f.token2.len - 1];
  }
  { TR::CAnnounceResponse::Fields f; TR::CAnnounceResponse::parse(p, n, f); }
  { TR::CVodAnnounceResponse::Fields f; TR::CVodAnnounceResponse::parse(p, n, f); }
  {
    TR::CMsgExchangeSDPToB::Fields f;
    if (TR::CMsgExchangeSDPToB::parse(p, n, f) && f.account.len) s = f.account.data[f.account.len - 1];
  }
  { TR::CMsgChangeIPRsp::Fields f; TR::CMsgChangeIPRsp::parse(p, n, f); }
  {
    TR::CMsgResReportResponse::Fields f;
    // With 2 channels the last id byte is ids[39]; zero channels are skipped, as the index would
    // wrap.
    if (TR::CMsgResReportResponse::parse(p, n, f) && f.channums) s = f.ids[20 * f.channums - 1];
  }
  {
    Qz_List<ChannelGroupNode> list;
    TR::CAddrNotify::parse_addr(p, n, list);
    // The same list serves both address readers, so the first one's nodes are freed before the
    // second fills it.
    free_channel_group_list(list);
    TR::CAddrNotifyWithExtraHeader::parse_addr(p, n, list);
    free_channel_group_list(list);
  }
  (void)s;
  return 0;
}
