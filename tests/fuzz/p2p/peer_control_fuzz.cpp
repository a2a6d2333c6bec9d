// Every peer-control reader over hostile bytes, after the transport's unmasking.
#include <cstdint>
#include <cstring>
#include <memory>

#include "p2p/p2p_msg_header.h"

// Copies the input into a block of its own length, unmasks it in place and runs the peer-control
// readers one after another over the same bytes. No reader is picked by message type, so each sees
// layouts meant for the others, and a failed parse does not stop the next one. Where a reader
// yields pointers and lengths, some blocks also read through them, so that a length reaching past
// the datagram shows up as a bad access.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::unique_ptr<uint8_t[]> d(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(d.get(), data, size);
  uint32_t n = static_cast<uint32_t>(size);
  using PC = CP2PMsgHeader;
  // Unmasking rewrites the buffer, which is why it works on the copy and not on the const input.
  // It must run before the first parse, since the readers all share its result.
  PC::cleanOrd(d.get(), n);
  const uint8_t* p = d.get();
  { PC::MsgHello::Fields f; PC::MsgHello::parse(p, n, f); }
  { PC::ResponseHello::Fields f; PC::ResponseHello::parse(p, n, f); }
  { PC::MsgConnect::Fields f; PC::MsgConnect::parse(p, n, f); }
  { PC::ResponseConnect::Fields f; PC::ResponseConnect::parse(p, n, f); }
  { PC::MsgQuickConnect::Fields f; PC::MsgQuickConnect::parse(p, n, f); }
  { PC::ResponseQuickConnect::Fields f; PC::ResponseQuickConnect::parse(p, n, f); }
  { PC::MsgNetStorageInfo::Fields f; PC::MsgNetStorageInfo::parse(p, n, f); }
  { PC::MsgMediaCtrl::Fields f; PC::MsgMediaCtrl::parse(p, n, f); }
  { PC::MediaCtrlAck::Fields f; PC::MediaCtrlAck::parse(p, n, f); }
  { PC::MsgChangeIP::Fields f; PC::MsgChangeIP::parse(p, n, f); }
  { PC::MsgKeepAlive::Fields f; PC::MsgKeepAlive::parse(p, n, f); }
  { PC::ResponseActive::Fields f; PC::ResponseActive::parse(p, n, f); }
  { PC::MsgQuit::Fields f; PC::MsgQuit::parse(p, n, f); }
  { PC::CMsgPeerActive::Fields f; PC::CMsgPeerActive::parse(p, n, f); }
  { PC::ResponseMeidaFileInfo::Fields f; PC::ResponseMeidaFileInfo::parse(p, n, f); }
  { PC::QoSRpt::Fields f; PC::QoSRpt::parse(p, n, f); }
  { PC::MsgHave::Fields f; PC::MsgHave::parse(p, n, f); }
  { PC::HaveAck::Fields f; PC::HaveAck::parse(p, n, f); }
  {
    PC::MsgHaveContent::Fields f;
    if (PC::MsgHaveContent::parse(p, n, f)) {
      volatile uint8_t s = 0;
      // The fields are read only after a successful parse. readyTs is walked as bytes, four per
      // entry, so a readyCount of 3 touches readyTs[0] to readyTs[11]. The volatile sum keeps the
      // compiler from dropping these reads.
      for (uint32_t i = 0; i < f.readyCount * 4; ++i) s = s + f.readyTs[i];
      for (uint32_t i = 0; i < f.content.len; ++i) s = s + f.content.data[i];
    }
  }
  { PC::HaveContentAck::Fields f; PC::HaveContentAck::parse(p, n, f); }
  { PC::MsgPDFSNotify::Fields f; PC::MsgPDFSNotify::parse(p, n, f); }
  { PC::MsgPDFSNotifyAck::Fields f; PC::MsgPDFSNotifyAck::parse(p, n, f); }
  { PC::MsgPieceList::Fields f; PC::MsgPieceList::parse(p, n, f); }
  {
    PC::QueryBkList::Fields f;
    uint32_t out[16];
    // The list is decoded in a second step from the fields of a successful parse; 16 is the number
    // of entries out can hold.
    if (PC::QueryBkList::parse(p, n, f)) PC::QueryBkList::parse_tsList(f, out, 16);
  }
  { PC::QueryBkListRsp::Fields f; PC::QueryBkListRsp::parse(p, n, f); }
  { PC::CPsSyncSubsReq::Fields f; PC::CPsSyncSubsReq::parse(p, n, f); }
  { PC::CPsSyncSubsReqAck::Fields f; PC::CPsSyncSubsReqAck::parse(p, n, f); }
  { PC::CPsSyncSubsSure::Fields f; PC::CPsSyncSubsSure::parse(p, n, f); }
  { PC::CPsSyncSubsSureAck::Fields f; PC::CPsSyncSubsSureAck::parse(p, n, f); }
  {
    PC::MsgRequest::Fields f;
    if (PC::MsgRequest::parse(p, n, f)) {
      volatile uint8_t s = 0;
      // Reading the last byte is enough to show that the text ends inside the block. The length
      // test comes first because len - 1 would wrap on an empty text.
      if (f.text2.len) s = f.text2.data[f.text2.len - 1];
      (void)s;
    }
  }
  { PC::MsgRequestEx::Fields f; PC::MsgRequestEx::parse(p, n, f); }
  { PC::RequestAck::Fields f; PC::RequestAck::parse(p, n, f); }
  { PC::MsgCancel::Fields f; PC::MsgCancel::parse(p, n, f); }
  return 0;
}
