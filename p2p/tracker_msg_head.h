// Tracker protocol: the 36-byte header, the request builders and the reply
// readers. Builders are given their buffer's capacity and return the datagram
// length, or 0 when it does not fit or a limit of the layout is passed.
// Readers refuse replies whose counts or lengths run past the datagram.
#pragma once

#include <cstdint>
#include <vector>

#include "p2p/channel_group.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_os.h"

struct qz_pkg_writer;

class CTrackerMsgHead {
 public:
  static constexpr uint32_t HEADER_LEN = 36;
  static constexpr uint32_t PROTOCOL_ID = kQzTrackerProtocolId;
  static constexpr uint32_t PROTOCOL_VER = 0x00010003;

  struct Bytes {
    const uint8_t* data = nullptr;
    uint32_t len = 0;
  };

  // Server entry of 1001 and 1003 (30 bytes on the wire).
  struct ServerEntry {
    uint64_t groupId;
    uint8_t groupBytes[16];
    uint32_t groupValue;
    uint16_t groupFigure;
  };

  // Appends the header to an empty writer, masks bytes 4..35 once complete.
  static uint32_t craft(qz_pkg_writer& w, uint32_t type, uint64_t connectId, uint32_t cc, uint32_t seq,
                        uint32_t total);
  // Unmasks a received header in place (nothing below 36 bytes or with word 0).
  static void cleanOrd(uint8_t* data, uint32_t len);

  static uint32_t parse_protoVer(const uint8_t* d);
  static uint32_t parse_msgType(const uint8_t* d);
  static uint64_t parse_connectid(const uint8_t* d);
  static uint32_t parse_cc(const uint8_t* d);
  static uint32_t parse_seq(const uint8_t* d);
  static uint32_t parse_length(const uint8_t* d);

  struct Header {
    uint32_t protoVer, msgType;
    uint64_t connectid;
    uint32_t cc, seq, length;
  };
  // An unmasked header: 36 bytes, the protocol id, a body length that fits.
  static bool parse_header(const uint8_t* d, uint32_t len, Header& h);

  // ---- requests ----

  struct CProtoTrackerMsgConnect {  // 1001 live
    static constexpr uint32_t TYPE = 1001;
    // attrText null is sent as the single NUL byte; buildInfo is the text with its NUL.
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          const char* attrText, uint16_t connectKind, uint32_t entryCount, const ServerEntry* entries,
                          uint8_t connectFlag, const char* buildInfo, uint32_t buildInfoLen);
  };

  struct CProtoTrackerMsgVodConnect {  // 1001 VOD
    static constexpr uint32_t TYPE = 1001;
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          const char* attrText, uint8_t connectFlag, const char* buildInfo, uint32_t buildInfoLen);
  };

  struct CMsgAnnounce {  // 1003 live
    static constexpr uint32_t TYPE = 1003;
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          const uint8_t* chanHash, const uint8_t* clientId, uint32_t announceKind, uint32_t chanMode,
                          uint32_t peersWanted, uint8_t reserved, const uint32_t stats[4], const qz_sock_addr* addrs,
                          uint32_t addrCount, uint32_t skip, uint16_t entryKind, uint32_t entryCount,
                          const ServerEntry* entries);
  };

  // Resource entry of the VOD announce (26 bytes).
  struct VodResEntry {
    uint8_t hash[20];
    uint8_t flag, playing;
    uint16_t figure1, figure2;
  };

  struct CMsgVodAnnounce {  // 1003 VOD
    static constexpr uint32_t TYPE = 1003;
    static constexpr uint32_t MAX_RES = 20;
    static constexpr uint32_t MAX_LOCKED = 10;
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          uint8_t peersWanted, const qz_sock_addr* addrs, const VodResEntry* res, uint32_t addrCount,
                          uint32_t resCount, uint8_t shareFlag, uint32_t lockedCount, const uint64_t* lockedIds,
                          uint32_t entryCount, const ServerEntry* entries);
  };

  struct CMsgExchangeSDPFromA {  // 1005
    static constexpr uint32_t TYPE = 1005;
    // The account blob carries the text and its NUL.
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          uint64_t peerConnectId, const qz_sock_addr* addrs, uint32_t addrCount, uint32_t rangeCC,
                          const char* account, const uint8_t* chanHash, uint32_t playIdx);
  };

  struct CMsgChangeIP {  // 1007
    static constexpr uint32_t TYPE = 1007;
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          const qz_sock_addr& addr);
  };

  struct CMsgLogout {  // 1009
    static constexpr uint32_t TYPE = 1009;
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq);
  };

  struct CAddrNotifyResponse {  // 1012
    static constexpr uint32_t TYPE = 1012;
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq);
  };

  // Resource entry of the resource report (53 bytes).
  struct ResReportEntry {
    uint8_t hash[20];
    uint8_t state;
    uint64_t v1;
    uint32_t v2, v3;
    uint64_t v4, v5;
  };

  struct CMsgResReport {  // 1013
    static constexpr uint32_t TYPE = 1013;
    static constexpr uint32_t MAX_RES = 20;
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          uint64_t cacheRoom, uint64_t available, uint32_t resCount, const ResReportEntry* res,
                          uint64_t totalSize);
  };

  struct CRequestCatchUpInfoToPlay {  // 1015
    static constexpr uint32_t TYPE = 1015;
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          const uint8_t* chanHash, uint32_t textLen, const char* text, uint64_t start,
                          uint64_t duration, uint32_t taskValue);
  };

  struct CRequestInfoToPlay {  // 1017
    static constexpr uint32_t TYPE = 1017;
    static constexpr uint32_t TEXTS = 8;
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          const uint8_t* itemHash, uint64_t fileSize, const uint16_t lens[TEXTS],
                          const char* const texts[TEXTS], uint32_t taskValue);
  };

  // ---- replies ----

  struct CMsgConnectResponse {  // 1002
    static constexpr uint32_t TYPE = 1002;
    struct Fields { uint32_t extIp; uint16_t extPort; Bytes pubkey, token2; };
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  // In-memory form of announce groups: up to five addresses of one group.
  struct AddrChunk {
    uint64_t groupId;
    uint32_t peerKind;
    uint32_t count;  // 1 to 5
    qz_sock_addr addrs[5];
  };

  struct CAnnounceResponse {  // 1004 live
    static constexpr uint32_t TYPE = 1004;
    struct Fields {
      uint32_t peernums, seedernums;
      std::vector<AddrChunk> chunks;
      uint32_t extIp;
      uint16_t extPort;
    };
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
    // Appends the groups' chunks; returns the offset after the last group (44
    // for none), or 0 when a group runs past the datagram or holds too many.
    static uint32_t parse_ipgroups(const uint8_t* d, uint32_t len, uint32_t groupCount,
                                   std::vector<AddrChunk>& chunks, const char* who = "AnnounceResp");
  };

  struct CVodAnnounceResponse {  // 1004 VOD
    static constexpr uint32_t TYPE = 1004;
    struct Fields {
      uint32_t peernums, seedernums;
      std::vector<AddrChunk> chunks;
      uint32_t extIp;
      uint16_t extPort;
      Bytes chanId;        // absent when cut
      uint64_t serverTime;  // 0 when cut
    };
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct CMsgExchangeSDPToB {  // 1006
    static constexpr uint32_t TYPE = 1006;
    static constexpr uint32_t MAX_ADDRS = 5;
    struct Fields {
      uint64_t remoteConnectId;
      uint32_t count;
      qz_sock_addr addrs[MAX_ADDRS];
      uint32_t rangeCC;
      Bytes account;
      Bytes chan;        // optional
      uint32_t playIdx;  // optional, 0
    };
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct CMsgChangeIPRsp {  // 1008
    static constexpr uint32_t TYPE = 1008;
    struct Fields { uint64_t address; };  // address << 32 | port << 16
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  // 1011 and 1016: groups into the list (appended at its end). A second part
  // replaces the first. A group that runs past the datagram, holds too many
  // addresses or has a wrong type is discarded and parsing stops; the groups
  // before it stay. Returns false when the datagram was refused or cut short.
  struct CAddrNotify {  // 1011: group types 1 and 2
    static constexpr uint32_t TYPE = 1011;
    static bool parse_addr(const uint8_t* d, uint32_t len, Qz_List<ChannelGroupNode>& list);
    static bool parse_part_addr(const uint8_t* d, uint32_t len, uint32_t count, uint32_t& offset,
                                Qz_List<ChannelGroupNode>& list, uint8_t combine);
  };

  struct CAddrNotifyWithExtraHeader {  // 1016: group types 3 and 4
    static constexpr uint32_t TYPE = 1016;
    static bool parse_addr(const uint8_t* d, uint32_t len, Qz_List<ChannelGroupNode>& list);
    static bool parse_part_addr(const uint8_t* d, uint32_t len, uint32_t count, uint32_t& offset,
                                Qz_List<ChannelGroupNode>& list, uint8_t combine);
  };

  struct CMsgResReportResponse {  // 1014
    static constexpr uint32_t TYPE = 1014;
    struct Fields { uint32_t channums; const uint8_t* ids; };  // channums x 20 bytes
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };
};
