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

// Offset of the first picture NAL header byte (types 1..4, or 5 after a parameter set or
// SEI was counted in this search); -1 below 6 bytes, -3 none, -4 forbidden bit set.
// `psCount` counts the SPS, PPS and SEI units met on the way.
int find_h264_nal(const unsigned char* data, int length, int& psCount, int& nalType);
// Offset of the 4-byte start code of the first picture NAL; -1 below 6 bytes, -3 none.
int find_h265_nal(const unsigned char* data, int length, int& psCount, int& nalType);

// Frame type of a picture: 1 key, 2 reference, 3 non-reference, 0 none of these.
// `nal` points at the NAL header byte, `avail` bytes from there are readable.
int getFrameTypeH264(int nalType, const unsigned char* nal, int avail);
int getFrameTypeH265(int nalType);
