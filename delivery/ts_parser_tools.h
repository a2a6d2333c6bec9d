// Incremental analysis of a growing MPEG-TS buffer owned by the caller: how far the data is
// continuously playable, and where the next key frame starts.
#pragma once

#include <cstdint>

#include "delivery/ts_es_search.h"

// The decoded 4-byte transport packet header.
struct ts_header {
  uint8_t sync_byte;
  uint8_t transport_error_indicator;
  uint8_t payload_unit_start_indicator;
  uint8_t transport_priority;
  uint16_t pid;
  uint8_t transport_scrambling_control;
  uint8_t adaptation_field_control;
  uint8_t continuity_counter;
};

// One PAT entry.
struct ts_pat_section {
  uint16_t program_number;
  uint16_t pid;
};

class CTsParserTools {
 public:
  static constexpr unsigned kTsPacket = 188;
  static constexpr unsigned kHeadCompare = 1024;
  // Packets searched for the PAT, and after it for the PMT.
  static constexpr unsigned kHeadPackets = 16;

  CTsParserTools();
  ~CTsParserTools();

  void reset();
  // Points the analyser at `data`; a buffer whose head differs from the current one starts
  // the analysis afresh. Call again with the same buffer whenever more bytes arrived.
  void append_data(const unsigned char* data, unsigned len);
  // -2 without data, -1 when the data starts with no sync byte (at byte 0, or at byte 4
  // after an M2TS time code), 0 for H.264 / H.265 video, else 1 (also when the head of the
  // data is refused).
  int checkStreamType();
  // Offset up to which every frame is decodable (a packet start); 0 when nothing can be said.
  unsigned get_continuous_play_able_areas();
  // Offset of the packet of the next key frame (at least two packets beyond where the walk
  // began), or 0. With a counter, packets without a sync byte are counted and skipped;
  // without one they end the walk. A walk that found none goes on from where it stopped
  // when called again on more data, so a growing buffer gives the answers of a whole one.
  unsigned get_next_key_frame(unsigned* badSyncCount);
  // Bad sync bytes in one piece of a TS file: piece `pieceIdx` of `pieceSize` bytes.
  unsigned check_ts_fmt_piece(const unsigned char* data, unsigned len, unsigned pieceIdx, unsigned pieceSize,
                              unsigned& firstBad);

  // 1 when the packet size, PAT and PMT are known; 0 (waiting or refused) otherwise.
  int headCheck();
  // Reads the head: packets of other PIDs (SDT, NIT, null packets) before the PAT are
  // skipped within the first kHeadPackets packets, and the PMT is the first packet on the
  // PAT's PMT PID after it. 0 on success; 1 while the head's packets have not all arrived;
  // -1 no sync byte, -2 no PAT in the first kHeadPackets packets, -3 no usable PAT/PMT,
  // -4 no audio or video stream, -5 video that is neither H.264 nor H.265.
  int parse_ts_begin();
  // Reads the PAT from the packet at `pkt`; the first program's PID becomes `pmtPid`.
  int parse_ts_pad(ts_header& h, const unsigned char* pkt);
  // Reads the PMT from the packet at `pkt`; answers the number of entries read.
  int parse_ts_pmt(ts_header& h, const unsigned char* pkt);

  // Decodes the header of the packet at `pkt`; answers the payload offset within the
  // 188-byte packet, or -1 when the adaptation field control is 0 or the payload offset
  // falls outside the packet.
  static int parse_ts_header(const unsigned char* pkt, ts_header& h);

  const unsigned char* buf;
  unsigned length;
  uint8_t packetSize;
  uint8_t videoStreamType;
  uint8_t keyPointCount;
  uint8_t failed;
  uint8_t spareCount;
  uint8_t nonRefFrameCount;
  uint32_t pmtPid;
  uint32_t videoPid;
  uint32_t audioPid;
  uint32_t scanPos;
  uint32_t playableEnd;
  uint32_t holdPoint;
  uint16_t pesLength;
  uint16_t pesSeen;
  // Where the TS packet starts in each packet of `packetSize` bytes: 4 for M2TS data that
  // begins with the time code of its first packet, else 0. Offsets are packet starts.
  uint8_t syncOffset;

 private:
  // A frame whose picture type became known: the offset of its first packet and the type.
  struct FrameNote {
    uint32_t at;
    int type;
  };
  bool pesComplete() const { return !pesOpen && pesLength <= uint32_t(pesSeen) + 1; }
  void startPes(uint16_t len, unsigned payload);
  bool syncAt(uint64_t p) const { return p + syncOffset < length && buf[p + syncOffset] == 0x47; }
  // Carries the PES and picture state over the video packet at p (header h, payload at
  // off). The frames whose type it settles (the one that ended, then the one that starts)
  // go to notes; answers their count, -1 for a packet without payload, -2 for a PES header
  // that cannot be read.
  int videoPacket(uint32_t p, const unsigned char* pkt, const ts_header& h, int off, FrameNote notes[2]);
  // The frame that starts a picture search ended before its picture was met or read.
  void endFrame(FrameNote notes[2], int& n);
  // The playable-end rules for a frame of known type starting at `at`.
  void applyFrame(const FrameNote& f, uint32_t& end);

  uint8_t headDone;     // PAT and PMT read: not read again until reset
  uint8_t pesOpen;      // the video PES in progress has no length: it ends at the next start
  unsigned headLen;     // bytes held in headCopy
  unsigned char headCopy[kHeadCompare];  // first bytes of the current buffer
  // The video frame in progress: its first packet, whether its picture is still searched
  // for, and the PES state right after its first packet (a key-frame answer resumes there).
  uint32_t frameStart;
  uint8_t framePending;
  EsPictureScan picture;
  uint16_t framePesLength, framePesSeen;
  uint8_t framePesOpen;
  // A key-frame walk that ended without an answer: where it stopped and where it began.
  uint8_t keyWalkPending;
  uint32_t keyWalkStop, keyWalkFrom;
};
