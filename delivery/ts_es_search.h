// PES header reading and the picture search in H.264 / H.265 elementary stream bytes.
#pragma once

#include <cstdint>

struct pes_header {
  uint8_t stream_id;
  uint16_t PES_packet_length;  // 0: unbounded (allowed for video)
  uint8_t PTS_DTS_flags;       // 2: PTS, 3: PTS and DTS
  uint64_t pts;                // 33-bit values, 90 kHz
  uint64_t dts;
};

// Header length of the PES at `data` (6 for stream ids without the optional header, else
// 9 + PES_header_data_length); -2 without a 00 00 01 start, -1 for padding, -3 when the
// header does not lie within `len` bytes.
int parse_pes_header(const unsigned char* data, unsigned len, pes_header& hdr);

// Offset of the first picture NAL header byte (types 1..5: an IDR slice is a picture with
// or without parameter sets before it); -1 below 6 bytes, -3 none, -4 forbidden bit set.
// `psCount` counts the SPS, PPS and SEI units met on the way; they only lead into a picture.
int find_h264_nal(const unsigned char* data, int length, int& psCount, int& nalType);
// Offset of the start code (3 or 4 bytes) of the first base-layer picture NAL (types 0..23;
// the IRAP types 16..23 with or without parameter sets before them); -1 below 6 bytes, -3
// none. `psCount` counts VPS, SPS, PPS and prefix SEI units.
int find_h265_nal(const unsigned char* data, int length, int& psCount, int& nalType);

// Frame type of a picture: 1 key, 2 reference, 3 non-reference, 0 none of these. Only an
// IDR slice (H.264 type 5) and an IRAP picture (H.265 types 16..23) are key frames.
// `nal` points at the NAL header byte, `avail` bytes from there are readable.
int getFrameTypeH264(int nalType, const unsigned char* nal, int avail);
int getFrameTypeH265(int nalType);

// The picture search over the ES bytes of one PES as they arrive, packet after packet: a
// start code, a NAL header or a slice header may straddle two packets, and the picture may
// follow parameter sets and SEI that fill the first packet.
class EsPictureScan {
 public:
  // A new PES of an H.265 (hevc) or H.264 stream.
  void start(bool hevc);
  // The next bytes of the PES; true once the picture's type is known (frameType, nalType).
  bool feed(const unsigned char* data, unsigned len);
  // The PES ended: decides with what was read (0 when no picture was met).
  void finish();
  bool done() const { return state_ == kDone; }

  int frameType = 0;  // as getFrameType*: 1 key, 2 reference, 3 non-reference, 0 none
  int nalType = 0;
  int psCount = 0;    // parameter sets and SEI met before the picture

 private:
  static constexpr unsigned kSliceBytes = 21;  // the NAL header and the 20 bytes read after it
  enum State : uint8_t { kSearching, kSlice, kDone };
  void header(unsigned char h);

  State state_ = kDone;
  bool hevc_ = false;
  bool headerNext_ = false;  // a start code just ended: the next byte is a NAL header
  uint8_t zeros_ = 0;        // zero bytes just before the current one (at most 2 counted)
  uint8_t sliceLen_ = 0;
  unsigned char slice_[kSliceBytes];
};
