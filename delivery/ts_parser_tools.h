// Incremental analysis of a growing MPEG-TS buffer owned by the caller: how far the data is
// continuously playable, and where the next key frame starts.
#pragma once

#include <cstdint>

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

  CTsParserTools();
  ~CTsParserTools();

  void reset();
  // Points the analyser at `data`; a buffer whose head differs from the current one starts
  // the analysis afresh. Call again with the same buffer whenever more bytes arrived.
  void append_data(const unsigned char* data, unsigned len);
  // -2 without data, -1 when the first byte is no sync byte, 0 for H.264 / H.265 video,
  // else 1 (also when the head of the data is refused).
  int checkStreamType();
  // Offset up to which every frame is decodable (a packet start); 0 when nothing can be said.
  unsigned get_continuous_play_able_areas();
  // Offset of the packet of the next key frame, or 0. With a counter, packets without a
  // sync byte are counted and skipped; without one they end the walk.
  unsigned get_next_key_frame(unsigned* badSyncCount);
  // Bad sync bytes in one piece of a TS file: piece `pieceIdx` of `pieceSize` bytes.
  unsigned check_ts_fmt_piece(const unsigned char* data, unsigned len, unsigned pieceIdx, unsigned pieceSize,
                              unsigned& firstBad);

  // 1 when the packet size, PAT and PMT are known; 0 (waiting or refused) otherwise.
  int headCheck();
  // 0 on success; -1 no sync byte, -2 first packet is no PAT, -3 no usable PAT/PMT,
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

 private:
  bool pesComplete() const { return !pesOpen && pesLength <= uint32_t(pesSeen) + 1; }
  void startPes(uint16_t len, unsigned payload);
  // Picture search in the ES bytes after the PES header of a video packet; answers the
  // search result, sets the counted parameter sets and NAL type.
  int searchPicture(const unsigned char* es, int esLen, int& counted, int& nalType, int& frameType);

  uint8_t headDone;     // PAT and PMT read: not read again until reset
  uint8_t pesOpen;      // the video PES in progress has no length: it ends at the next start
  unsigned headLen;     // bytes held in headCopy
  unsigned char headCopy[kHeadCompare];  // first bytes of the current buffer
};
