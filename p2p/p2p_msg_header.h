// Peer-control protocol: the 52-byte header and one nested class per message
// kind, each with its builder (craft) and its reader (parse). A craft is given
// its buffer's capacity and returns the datagram length, or 0 when the message
// does not fit. A parse refuses a datagram shorter than the message's last
// required field, a length or count that runs past the datagram, and a header
// whose body length claims more bytes than were received; optional tails read
// as their defaults when cut, and bytes after the last field are ignored.
#pragma once

#include <cstdint>

#include "runtime/p2p_utils.h"

// Forward declarations are enough here because both types appear only as reference parameters.
// Code that creates a writer or an address needs their full definitions.
struct qz_pkg_writer;
struct qz_sock_addr;

// Holds no instance data; all its functions are static and work on the caller's buffer. On receipt
// the order matters: cleanOrd unmasks in place first, because parse_header and the nested parsers
// take const bytes and can't do it themselves. The message type then selects the nested parse,
// since no Fields struct records which type was read.
class CP2PMsgHeader {
 public:
  static constexpr uint32_t HEADER_LEN = 52;
  static constexpr uint32_t PROTOCOL_ID = kQzPeerCtrlProtocolId;
  static constexpr uint32_t PROTOCOL_VER = 0x00010008;

  // A blob or hash inside a received datagram (not owned).
  struct Bytes {
    // Points into the datagram, so it is valid only while that buffer lives and stays unchanged.
    // Copy the bytes before reusing the receive buffer.
    const uint8_t* data = nullptr;
    // Bounds the data, which carries no promise of a closing NUL unless the message says so. An
    // absent field has the default length 0, so test this before reading.
    uint32_t len = 0;
  };

  // Appends the header to an empty writer and masks bytes 4..51 with a drawn
  // word. time stamp 0 takes qz_get_time_stamp(). Returns the writer's length.
  static uint32_t craft(qz_pkg_writer& w, uint32_t type, uint64_t connectId, uint32_t cc, uint32_t seq,
                        uint32_t total, uint32_t playIdx, uint32_t timeStamp);
  // Removes the masking of a received header in place (nothing below 52 bytes).
  static void cleanOrd(uint8_t* data, uint32_t len);
  // Major version 1, whatever the minor part and bit 31.
  static bool accept_version(uint32_t ver) { return (ver & 0x7fff0000u) == 0x00010000u; }

  // Fixed-offset readers; the caller has checked that 52 bytes are present.
  static uint32_t parse_protoVer(const uint8_t* d);
  // The value to match against the nested TYPE constants. It lies in the masked range, bytes
  // 4..51, so reading it before cleanOrd gives a meaningless number.
  static uint32_t parse_msgType(const uint8_t* d);
  static uint64_t parse_connectid(const uint8_t* d);
  static uint32_t parse_cc(const uint8_t* d);
  static uint32_t parse_seq(const uint8_t* d);
  static uint32_t parse_encryptType(const uint8_t* d);
  static uint32_t parse_playIdx(const uint8_t* d);
  static uint32_t parse_ask_timeStamp(const uint8_t* d);
  // Returns the claimed length as it stands. With no datagram length to compare against, it can't
  // bound a read by itself; parse_header makes that check.
  static uint32_t parse_length(const uint8_t* d);

  // Decoded copies that stay valid after the receive buffer is gone, unlike Bytes. The fields add
  // up to 40 bytes (ten values, one of them 64-bit and the rest 32-bit make 44 minus nothing else
  // stored for total), so don't copy 52 wire bytes over this struct.
  struct Header {
    uint32_t protoVer, msgType;
    uint64_t connectid;
    uint32_t cc, seq, encryptType, playIdx, ask_timeStamp, length;
  };
  // Reads an unmasked header: 52 bytes present and a body length that fits.
  static bool parse_header(const uint8_t* d, uint32_t len, Header& h);

  // ---- connection and keep-alive ----

  struct MsgHello {  // 4000
    static constexpr uint32_t TYPE = 4000;
    // peerid is copied out, while the three Bytes still point into the datagram and share its
    // lifetime.
    struct Fields { uint64_t peerid; Bytes hash, token2, account; };
    // chanHash has no length argument because hashes have a fixed size of 20 bytes, as the 24-byte
    // entries of MsgPieceList show (4 for the index, 20 for the hash). The caller must supply that
    // many readable bytes. Token and account come with lengths and so need no NUL.
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          uint64_t peerId, const uint8_t* chanHash, const uint8_t* token, uint32_t tokenLen,
                          const char* account, uint32_t accountLen, uint32_t playIdx);
    // Use f only after a true result; this interface promises nothing about its contents after a
    // refusal. The same holds for the other parsers.
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct ResponseHello {  // 4001
    static constexpr uint32_t TYPE = 4001;
    // This playIdx belongs to the body and is separate from Header::playIdx. Craft takes the two
    // as headerPlayIdx and bodyPlayIdx, so they can differ in one datagram.
    struct Fields { uint32_t result, arrangeCC; Bytes account; uint32_t playIdx; };
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          uint32_t result, uint32_t arrangeCC, const char* account, uint32_t accountLen,
                          uint32_t headerPlayIdx, uint32_t bodyPlayIdx, uint32_t timeStamp);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct MsgConnect {  // 4010
    static constexpr uint32_t TYPE = 4010;
    // hasUsedAddr tells a datagram without an address from one that carries zeros. Check it before
    // using usedIp and usedPort.
    struct Fields { Bytes hash, account; uint32_t usedIp; uint16_t usedPort; bool hasUsedAddr; };
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          const uint8_t* chanHash, const char* account, uint32_t accountLen,
                          const qz_sock_addr& usedAddr, uint32_t playIdx);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct ResponseConnect {  // 4011
    static constexpr uint32_t TYPE = 4011;
    // There is no presence flag here, so a cut address and a transmitted zero address look the
    // same. The limit of 62 is 52 for the header, 4 for result, 4 for the address and 2 for the
    // port; a 61-byte datagram gives zeros for both address parts.
    struct Fields { uint32_t result; uint32_t usedIp; uint16_t usedPort; };
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          uint32_t result, const qz_sock_addr& usedAddr, uint32_t playIdx, uint32_t timeStamp);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);  // address 0 below 62 bytes
  };

  // The build-info limit counts the NUL: 123 bytes pass because 123 + 4 = 127, while 124 gives 128
  // and is refused. That leaves at most 122 characters of text.
  struct MsgQuickConnect {  // 4012
    static constexpr uint32_t TYPE = 4012;
    struct Fields { uint64_t peerid; Bytes hash, token2, buildInfo, account; uint8_t flag; uint64_t extraId; };
    // buildInfo: the build-info text with its NUL (n bytes); refused when missing or n + 4 >= 128.
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          uint64_t peerId, const uint8_t* chanHash, const uint8_t* token, uint32_t tokenLen,
                          const char* buildInfo, uint32_t buildInfoLen, const char* account, uint32_t accountLen,
                          uint8_t flag, uint64_t extraId, uint32_t playIdx);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct ResponseQuickConnect {  // 4013, only parsed
    static constexpr uint32_t TYPE = 4013;
    // The two integers fill bytes 52..59, so a 60-byte datagram is a valid answer with no hash or
    // file name. Check the lengths of both before use.
    struct Fields { uint32_t arrageCC, result; Bytes hash, indexFileName; };
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);  // hash and name absent at 60 bytes
  };

  struct MsgNetStorageInfo {  // 4014
    static constexpr uint32_t TYPE = 4014;
    struct Fields { Bytes info; };
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          const uint8_t* info, uint32_t infoLen, uint32_t playIdx);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct MsgMediaCtrl {  // 4015, only parsed
    static constexpr uint32_t TYPE = 4015;
    struct Fields {
      uint32_t error_code;
      // A datagram of 63 bytes gives zeros for all three, even where some of their bytes arrived;
      // from 64 bytes on they are read.
      uint16_t cmd_code, cmd_index, cmd_ctrl;  // 0 below 64 bytes
      // The NUL check lets a present value be used as a C string. Test for presence first, as a
      // value that is cut or lacks its NUL is reported as absent rather than shortened.
      Bytes cmd_params, cmd_desc;              // present only when whole and NUL-terminated
    };
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  // The two 16-bit fields add 4 bytes to the 52-byte header, giving 56. The length field is
  // nevertheless 24, so it can't be taken as the number of bytes after the header.
  struct MediaCtrlAck {  // 4060: 56 bytes on the wire, body length field 24
    static constexpr uint32_t TYPE = 4060;
    struct Fields { uint16_t cmd_code, cmd_index; };
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          uint16_t cmdCode, uint16_t cmdIndex);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct MsgChangeIP {  // 4016
    static constexpr uint32_t TYPE = 4016;
    // The low 16 bits stay zero. Address value 0x01020304 with port 0x1F90 packs to
    // 0x010203041F900000; shift right by 32 for the address, or by 16 and keep 16 bits for the
    // port. The address must be widened to 64 bits before shifting.
    struct Fields { uint64_t externIPPort, innerIPPort; };  // address << 32 | port << 16
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          const qz_sock_addr& externAddr, const qz_sock_addr& innerAddr, uint32_t playIdx);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct MsgKeepAlive {  // 4017
    static constexpr uint32_t TYPE = 4017;
    struct Fields {
      uint32_t tsMs, fail1, fail2;
      Bytes text;
      // A zero from here on can mean either a sent zero or a datagram that ended early; the struct
      // doesn't tell them apart.
      uint16_t peerNums;  // optional tail, 0 when cut
      uint32_t connSec;
      uint16_t sendTimes, sendRt;
    };
    // connSec comes before peerNums here but after it in Fields. Both are integers, so swapped
    // arguments still compile.
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          uint32_t tsMs, uint32_t fail1, uint32_t fail2, const char* text, uint32_t textLen,
                          uint32_t playIdx, uint32_t connSec, uint16_t peerNums, uint16_t sendTimes,
                          uint16_t sendRt, uint32_t timeStamp = 0);  // 0: the clock's time stamp
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct ResponseActive {  // 4018
    static constexpr uint32_t TYPE = 4018;
    struct Fields {
      uint32_t result, tsMs, stream_status;
      uint16_t peerNums;
      uint32_t connSec;
      uint16_t sendTimes, sendRt;
      // The default 255 keeps a missing figure distinct from a sent 0. For a, a missing byte and a
      // sent 0 look alike.
      uint8_t a, figure;  // 0 and 255 when cut
    };
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          uint32_t result, uint32_t tsMs, uint32_t playIdx, uint32_t timeStamp, uint32_t connSec,
                          uint16_t peerNums, uint16_t sendTimes, uint16_t sendRt, uint8_t a, uint8_t figure);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct MsgQuit {  // 4019
    static constexpr uint32_t TYPE = 4019;
    struct Fields { uint32_t reason; Bytes text; };
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          uint32_t reason, const char* text, uint32_t textLen, uint32_t playIdx);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  // Request and response share one layout, and Fields doesn't say which was read. Take the type
  // from the header to decide whether an answer is due.
  struct CMsgPeerActive {  // 4061 and 4062
    static constexpr uint32_t TYPE_REQ = 4061;
    static constexpr uint32_t TYPE_RSP = 4062;
    struct Fields {
      uint16_t peerNums, sendTimes, sendRt;
      uint32_t connSec;
      uint8_t a, b, figure;  // 0, 0 and 255 when cut
    };
    // type comes first here, ahead of the buffer, and must be TYPE_REQ or TYPE_RSP to match the
    // parser. HaveContentAck takes its type after cap instead.
    static uint32_t craft(uint32_t type, uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          uint32_t playIdx, uint32_t timeStamp, uint32_t connSec, uint16_t peerNums,
                          uint16_t sendTimes, uint16_t sendRt, uint8_t a, uint8_t b, uint8_t figure);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct ResponseMeidaFileInfo {  // 4063, only parsed
    static constexpr uint32_t TYPE = 4063;
    struct Fields { Bytes hash, fileKey; };
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct QoSRpt {  // 4110
    static constexpr uint32_t TYPE = 4110;
    // figure is 32 bits wide here but one byte in 4018, 4061 and 4062, so a value above 255 can't
    // be carried over to those messages unchanged.
    struct Fields { uint8_t flag; uint32_t figure; };
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq, uint8_t flag,
                          uint32_t figure, uint32_t playIdx);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  // ---- resource notices and subscriptions ----

  struct MsgHave {  // 4030
    static constexpr uint32_t TYPE = 4030;
    // The limits follow from the layout: 52 + 4 + 4 + 20 for hash makes 80, chanHash ends at 100
    // and streamID at 104. A 100-byte datagram therefore has both hashes and a streamID of 0.
    struct Fields {
      uint32_t resType, tsIdx;
      Bytes hash;
      Bytes chanHash;     // absent below 100 bytes
      uint32_t streamID;  // 0 below 104 bytes
    };
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          uint32_t resType, uint32_t tsIdx, const uint8_t* hash, const uint8_t* chanHash,
                          uint32_t streamID, uint32_t playIdx);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct HaveAck {  // 4036
    static constexpr uint32_t TYPE = 4036;
    struct Fields { uint32_t ts; Bytes hash; };
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq, uint32_t tsIdx,
                          const uint8_t* hash, uint32_t playIdx, uint32_t timeStamp);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  // Both types give the same Fields, so read the header's type to tell them apart and to choose
  // the matching acknowledgement type.
  struct MsgHaveContent {  // 4034; 4160 is read with the same layout
    static constexpr uint32_t TYPE = 4034;
    static constexpr uint32_t TYPE_CONTENT = 4160;
    struct Fields {
      uint32_t resType, tsIdx;
      Bytes hash;
      uint32_t readyCount;
      // Points at raw wire bytes that may be unaligned, so build each value byte by byte instead
      // of casting to uint32_t*. Bytes 00 00 01 02 mean 258. The list spans readyCount * 4 bytes.
      const uint8_t* readyTs;  // readyCount big-endian uint32 values
      Bytes content;
      // The default differs from MsgHave, where a missing stream id reads as 0. Code handling both
      // messages must test for both values.
      uint32_t streamId;  // 0xFFFFFFFF when cut
      uint32_t srvtimestamp;
      uint8_t trans_ttl;
      uint64_t peer_connect_id;
    };
    // readyTs is an array of ordinary integers here, unlike the big-endian bytes that parse
    // returns, so a parsed list must be decoded before it is passed on.
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          uint32_t resType, uint32_t tsIdx, const uint8_t* hash, const uint8_t* content,
                          uint32_t contentLen, const uint32_t* readyTs, uint32_t readyCount, uint32_t streamId,
                          uint32_t srvtimestamp, uint32_t playIdx, uint8_t trans_ttl, uint64_t peer_connect_id);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct HaveContentAck {  // 4035 (resource type 1) and 4161
    static constexpr uint32_t TYPE = 4035;
    static constexpr uint32_t TYPE_CONTENT = 4161;
    struct Fields { uint32_t ts; Bytes hash; };
    // The caller chooses the type, TYPE or TYPE_CONTENT. It sits among other integer arguments, so
    // a misplaced value compiles without complaint.
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint32_t type, uint64_t connectId, uint32_t cc, uint32_t seq,
                          uint32_t tsIdx, const uint8_t* hash, uint32_t playIdx, uint32_t timeStamp);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct MsgPDFSNotify {  // 4033
    static constexpr uint32_t TYPE = 4033;
    struct Fields {
      uint32_t resType, tsIdx;
      Bytes hash;
      uint32_t DFSTsIdx, DFSUsedMs;
      uint8_t rtt, fromType;  // 0 when cut
      // The total is 52 + 4 + 4 + 20 + 4 + 4 + 1 + 1 + 8 = 98. At 97 bytes child reads as 0 rather
      // than as a partial value, while rtt and fromType are still available.
      uint64_t child;         // 0 unless all 98 bytes are held
    };
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          uint32_t resType, uint32_t tsIdx, const uint8_t* hash, uint32_t DFSTsIdx,
                          uint32_t DFSUsedMs, uint32_t playIdx, uint8_t rtt, uint8_t fromType, uint64_t child);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct MsgPDFSNotifyAck {  // 4031
    static constexpr uint32_t TYPE = 4031;
    struct Fields { uint32_t tsIdx, result; };
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq, uint32_t tsIdx,
                          uint32_t result, uint32_t playIdx, uint32_t timeStamp);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct MsgPieceList {  // 4032
    static constexpr uint32_t TYPE = 4032;
    // Describes a decoded entry, not the wire form: it holds a pointer where the wire has 20 hash
    // bytes. Step through a received list by 24, not by sizeof(Entry).
    struct Entry { uint32_t index; const uint8_t* hash; };
    // Entry i starts at list + 24 * i, so the third one is at offset 48. Keep i below count.
    struct Fields { Bytes hash; uint32_t count; const uint8_t* list; };  // count entries of 24 bytes
    // indexes and hashes are parallel arrays: both need count elements, and hashes[i] belongs to
    // indexes[i].
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          const uint8_t* hash, const uint32_t* indexes, const uint8_t* const* hashes, uint32_t count,
                          uint32_t playIdx);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct QueryBkList {  // 4037
    static constexpr uint32_t TYPE = 4037;
    // list is undecoded and count is the sender's number of indexes; parse_tsList turns them into
    // integers. With count 10 and a capacity of 4 it returns 4, so compare its result with count
    // to notice a shortened copy.
    struct Fields { Bytes chanHash; uint32_t playTs, count; const uint8_t* list; };
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          const uint8_t* chanHash, uint32_t playTs, const uint32_t* indexes, uint32_t count,
                          uint32_t playIdx);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
    // Copies at most capacity indexes (and never more than the list holds); returns the number copied.
    static uint32_t parse_tsList(const Fields& f, uint32_t* out, uint32_t capacity);
  };

  struct QueryBkListRsp {  // 4038
    static constexpr uint32_t TYPE = 4038;
    // This is a different type from QueryBkList::Fields, so parse_tsList doesn't accept it and the
    // caller decodes list itself, staying within count.
    struct Fields { Bytes chanHash; uint8_t playState; uint32_t playTs, count; const uint8_t* list; };
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          const uint8_t* chanHash, uint32_t playTs, const uint32_t* indexes, uint32_t count,
                          uint32_t playIdx, uint8_t playState, uint32_t timeStamp);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  // First of four messages, 4081 to 4084, that all carry tsIdx. Only this one names the channel
  // hash, so whoever handles the later ones must know the channel from elsewhere.
  struct CPsSyncSubsReq {  // 4081
    static constexpr uint32_t TYPE = 4081;
    struct Fields { Bytes chanHash; uint32_t tsIdx; };
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          const uint8_t* chanHash, uint32_t tsIdx, uint32_t playIdx);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct CPsSyncSubsReqAck {  // 4082
    static constexpr uint32_t TYPE = 4082;
    struct Fields { uint32_t result, tsIdx; uint8_t rtt, type; };
    // playIdx comes before result here, while MsgPDFSNotifyAck takes result first. Both are
    // uint32_t, so the compiler won't catch a swap.
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq, uint32_t tsIdx,
                          uint32_t playIdx, uint32_t result, uint8_t rtt, uint8_t type, uint32_t timeStamp);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct CPsSyncSubsSure {  // 4083
    static constexpr uint32_t TYPE = 4083;
    // downTag and downMsgSeq travel only in this step of the exchange; the acknowledgement returns
    // just result and tsIdx.
    struct Fields { uint32_t result, tsIdx, downTag, downMsgSeq; };
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq, uint32_t tsIdx,
                          uint32_t downTag, uint32_t downMsgSeq, uint32_t playIdx, uint32_t result);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct CPsSyncSubsSureAck {  // 4084
    static constexpr uint32_t TYPE = 4084;
    struct Fields { uint32_t result, tsIdx; };
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq, uint32_t tsIdx,
                          uint32_t playIdx, uint32_t result);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  // ---- segment requests ----

  struct MsgRequest {  // 4041
    static constexpr uint32_t TYPE = 4041;
    struct Fields {
      uint8_t flag, format;
      uint32_t resType;
      Bytes hash;
      uint32_t tsIdx;
      uint16_t fecVer, netLost;
      uint32_t wantFinishMs, downTag, preFinishTs, devoteTsNums, commPeerNums;
      Bytes text1, text2;
    };
    // resType is one byte here though Fields holds 32 bits, so an argument of 256 would arrive as
    // 0. format has no parameter, so a caller can't set it.
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq, uint8_t flag,
                          uint8_t resType, const uint8_t* hash, uint32_t tsIdx, uint32_t wantFinishMs,
                          uint32_t downTag, uint32_t preFinishTs, uint32_t devoteTsNums, uint32_t commPeerNums,
                          uint16_t fecVer, uint16_t netLost, uint32_t playIdx, const uint8_t* text1,
                          uint32_t text1Len, const uint8_t* text2, uint32_t text2Len);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct MsgRequestEx {  // 4045
    static constexpr uint32_t TYPE = 4045;
    struct Fields {
      uint32_t resType;
      Bytes hash;
      uint32_t tsIdx, downTag, taskMs, sendMs;
      uint16_t maxPs;
      // A 100-byte request is accepted without tryIdx, so 0 can mean a first value or a missing
      // one.
      uint8_t sefoStart, sefoEnd, tryIdx;  // tryIdx 0 in a 100-byte request
    };
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                          uint32_t resType, const uint8_t* hash, uint32_t tsIdx, uint32_t downTag, uint32_t taskMs,
                          uint32_t sendMs, uint16_t maxPs, uint8_t sefoStart, uint8_t sefoEnd, uint8_t tryIdx,
                          uint32_t playIdx);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct RequestAck {  // 4044
    static constexpr uint32_t TYPE = 4044;
    // tsIdx and downTag are the pair that also appears in 4041 and 4045, which lets the requester
    // match this answer to its request.
    struct Fields { uint32_t ts, downTag, ErrorCode; Bytes hash; };
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq, uint32_t tsIdx,
                          uint32_t downTag, uint32_t ErrorCode, const uint8_t* hash, uint32_t playIdx,
                          uint32_t timeStamp);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  struct MsgCancel {  // 4043
    static constexpr uint32_t TYPE = 4043;
    // Carries no hash: the segment is named by tsIdx and downTag alone, so these must equal the
    // values used in the request.
    struct Fields { uint32_t tsIdx, downTag, result, validRt; };
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq, uint32_t tsIdx,
                          uint32_t downTag, uint32_t result, uint32_t validRt, uint32_t playIdx);
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };
};
