// Piece-transfer protocol: the 48-byte header, set in a fixed and a variable
// part so that a piece image is built once and stamped per send, and the
// message bodies. Writers are given their buffer's capacity and write nothing
// (returning 0) when the message does not fit; readers refuse datagrams whose
// fields, counts or lengths run past what was received.
#pragma once

#include <cstdint>

#include "p2p/vs_stack.h"
#include "runtime/p2p_utils.h"

class PttMessage {
 public:
  static constexpr uint32_t HEADER_LEN = 48;
  static constexpr uint32_t SERVER_ID = kQzPttServerProtocolId;  // serving peer to requesting peer
  static constexpr uint32_t CLIENT_ID = kQzPttClientProtocolId;  // requesting peer to serving peer
  static constexpr uint16_t VERSION = 1;
  enum : uint16_t {
    CODE_PIECE = 0x6001,
    CODE_RETRY = 0x6002,
    CODE_PIECE_AGAIN = 0x6003,
    CODE_FEC = 0x6004,
    CODE_RETRY_EX = 0x6005,
    CODE_SUBS_ACTIVE = 0x6006,
    CODE_SUBS_ACTIVE_ACK = 0x6007,
  };

  // Header parts; false (nothing written) when cap is below 48.
  static bool updateHeadFix(uint8_t* buf, uint32_t cap, uint32_t tsIdx, uint32_t protocolId, uint16_t bodyLen,
                            uint8_t resType);
  static bool updateHeadVar(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t msgSeq,
                            uint16_t code, uint32_t downTag, uint32_t playIdx, uint8_t tryTimes);
  // Masks bytes 4..47 with a fresh word stored at 0..3 (0: left plain).
  static void buildOrd(uint8_t* buf, uint32_t len);
  // Unmasks a received header in place; nothing below 48 bytes.
  static void cleanOrd(uint8_t* buf, uint32_t len);

  // Fixed-offset readers; the caller has checked that 48 bytes are present.
  static uint32_t getProtocol(const uint8_t* d);
  static uint16_t getVer(const uint8_t* d);
  static uint8_t getTryTimes(const uint8_t* d);
  static uint8_t getResType(const uint8_t* d);
  static uint16_t getMsgCode(const uint8_t* d);
  static uint64_t getConnectId(const uint8_t* d);
  static uint32_t getCC(const uint8_t* d);
  static uint32_t getPlayIndex(const uint8_t* d);
  static uint32_t getTsIdx(const uint8_t* d);
  static uint32_t getDownTag(const uint8_t* d);
  static uint32_t getMessageSeq(const uint8_t* d);
  static uint16_t getMsgLength(const uint8_t* d);

  struct Header {
    uint32_t protocol;
    uint16_t ver;
    uint8_t tryTimes, resType;
    uint16_t code;
    uint64_t connectId;
    uint32_t cc, playIdx, tsIdx, downTag, msgSeq;
    uint16_t length;
  };
  // An unmasked header: 48 bytes, one of the two ids, a body length that fits.
  static bool parse_header(const uint8_t* d, uint32_t len, Header& h);

  struct Bytes {
    const uint8_t* data = nullptr;
    uint32_t len = 0;
  };

  // 0x6001 / 0x6003 (server to client): body length 24 + data length.
  struct PttPieceRsp {
    static constexpr uint32_t BODY_FIXED = 24;
    static constexpr uint32_t PIECE_DATA = 1328;  // a full piece; the datagram is then 1400 bytes
    // Writes bytes 48..71 (the two trailing values are not used); false below 72 bytes of room.
    static bool updateHeader(uint8_t* buf, uint32_t cap, uint32_t totalLen, uint32_t pieceCount, uint32_t pieceSeq,
                             uint32_t unused1, uint32_t unused2);
    // Stamps clientTimeStamp (bytes 56..59).
    static void updateHeaderVar(uint8_t* buf, uint32_t timeStamp);
    struct Fields {
      uint32_t totalLen, pieceCount, clientTimeStamp, pieceSeq;
      uint64_t resUUID;
      uint32_t psCRC32;
      Bytes content;  // body length - 24 bytes from 72
    };
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  // 0x6002 (client to server). Header written by the caller afterwards.
  struct PieceRetry {
    // Moves every unread entry of the stack into the list (the stack is left
    // empty) and stamps the request time; returns the body length, or 0 when
    // the message does not fit cap (the stack is then untouched).
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t unused, vs_stack<unsigned int>& pieces,
                          uint16_t normlStop, uint16_t sendMs, uint16_t commPeers, uint8_t flag, bool accountFlag,
                          const char* account, uint32_t accountLen);
    struct Fields {
      uint32_t timeStamp;
      uint8_t flag;
      uint32_t total;
      const uint8_t* list;  // total big-endian uint32 piece numbers
      uint16_t normlStop, sendMs, commPeers;
      Bytes account;  // present when a whole blob32 follows commPeers
    };
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
    // Pushes the listed numbers; returns 60 + 4n.
    static uint32_t getPieces(const Fields& f, vs_stack<unsigned int>& out);
  };

  // 0x6005 (client to server): the coded bitmap is already at byte 66.
  struct PieceRetryEx {
    static constexpr uint32_t CODE_OFFSET = 66;
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint16_t codedLen, uint8_t normlStop, uint8_t commPeers,
                          uint16_t sendMs, uint8_t flag, bool accountFlag, const char* account, uint32_t accountLen);
    struct Fields {
      uint32_t timeStamp;
      uint16_t codedLen;
      uint8_t normlStop, commPeers;
      uint16_t sendMs;
      uint8_t flag;
      const uint8_t* coded;
      Bytes account;
    };
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  // 0x6004 (server to client; defined, not sent).
  struct PieceSimpleFec {
    static bool updateHeader(uint8_t* buf, uint32_t cap, uint16_t dataLen, uint16_t count, uint16_t seq,
                             uint8_t groupSideX, uint8_t groupSideY, uint8_t groupTotal, uint8_t groupIdx,
                             uint8_t lastGroupSideX, uint32_t startPieceSeq, uint8_t pieceNums,
                             uint32_t pieceHeadV);
    struct Fields {
      uint16_t dataLen, count, seq;
      uint8_t groupSideX, groupSideY, lastGroupSideX, groupTotal, groupIdx, pieceNums;
      uint32_t startPieceSeq, pieceHeadUintV;
      const uint8_t* content;
    };
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  // 0x6006 (server to client), written whole and plain: 66 bytes.
  struct PieceSyncSubsAcive {
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t msgSeq,
                          uint32_t tsIdx, uint32_t downTag, uint32_t playIdx, uint32_t waitPs, uint32_t totalPs,
                          uint8_t tryTimes, uint8_t rtt, uint8_t times, uint32_t timestamp, uint32_t taskIdx,
                          uint8_t resType);
    struct Fields {
      uint32_t waitPs, totalPs;
      uint8_t rtt;
      uint8_t times;       // 0 unless byte 57 is held
      uint32_t timestamp;  // 0 unless bytes 58..61 are held
      uint32_t taskIdx;    // 0 unless bytes 62..65 are held
    };
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };

  // 0x6007 (client to server), written whole and plain: 60 bytes.
  struct PieceSyncSubsAciveAck {
    static uint32_t craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t msgSeq,
                          uint32_t tsIdx, uint32_t downTag, uint32_t playIdx, uint32_t result, uint32_t clientTag,
                          uint8_t tryTimes, uint8_t resType);
    struct Fields { uint32_t result, clientTag, timestamp; };
    static bool parse(const uint8_t* d, uint32_t len, Fields& f);
  };
};
