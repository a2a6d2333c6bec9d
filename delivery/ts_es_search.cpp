/*
 * Reads PES headers, finds the first picture in H.264 or H.265 bytes and classes pictures as key,
 * reference or non-reference. The find functions search one contiguous buffer, while EsPictureScan
 * takes bytes as they come and keeps its progress in fields, so input may be split anywhere. A
 * scan runs start, then feed until it returns true, or finish when the PES ends first. H.265
 * pictures and H.264 IDR slices are classed by the NAL header alone; other H.264 slices need
 * slice_type, read through the bit reader.
 */
#include "delivery/ts_es_search.h"

#include "delivery/ts_bit_reader.h"

namespace {
constexpr unsigned kPesFixedHeader = 6;
constexpr unsigned kPesOptionalHeader = 9;
constexpr int kSliceHeaderBytes = 20;

// Joins 3, 15 and 15 bits into a 33-bit value, masking or shifting out the marker bit that ends
// each group. The bytes 21 00 01 00 03 give 1.
uint64_t read_timestamp(const unsigned char* p) {
  return (uint64_t(p[0] & 0x0E) << 29) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] & 0xFE) << 14) |
         (uint64_t(p[3]) << 7) | (uint64_t(p[4]) >> 1);
}

bool has_no_optional_header(uint8_t id) {
  return id == 0xBC || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xF2 || id == 0xF8 || id == 0xFF;
}
}  // namespace

int parse_pes_header(const unsigned char* data, unsigned len, pes_header& hdr) {
  hdr = pes_header{};
  if (len < kPesFixedHeader) return -3;
  if (data[0] != 0 || data[1] != 0 || data[2] != 1) return -2;
  hdr.stream_id = data[3];
  hdr.PES_packet_length = uint16_t((data[4] << 8) | data[5]);
  if (hdr.stream_id == 0xBE) return -1;
  if (has_no_optional_header(hdr.stream_id)) return int(kPesFixedHeader);
  if (len < kPesOptionalHeader) return -3;
  // data[8] counts the bytes after the nine fixed ones, stuffing included, so 10 there puts the
  // payload at offset 19.
  unsigned headerLen = kPesOptionalHeader + data[8];
  if (headerLen > len) return -3;
  hdr.PTS_DTS_flags = (data[7] >> 6) & 3;
  const unsigned char* t = data + kPesOptionalHeader;
  // Both the flags and the header length must allow a timestamp, so the five bytes read stay
  // inside the header checked above. Without a separate DTS, dts equals pts.
  if (hdr.PTS_DTS_flags >= 2 && data[8] >= 5) {
    hdr.pts = read_timestamp(t);
    hdr.dts = hdr.pts;
  }
  if (hdr.PTS_DTS_flags == 3 && data[8] >= 10) hdr.dts = read_timestamp(t + 5);
  return int(headerLen);
}

int find_h264_nal(const unsigned char* data, int length, int& psCount, int& nalType) {
  if (length < 6) return -1;
  // Keeps the look-ahead in bounds: i is at most length - 7, so the header byte after a four-byte
  // start code is at most length - 3.
  const int scan = length - 6;
  int i = 0;
  while (i < scan) {
    int hdr;
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      hdr = i + 3;
    } else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
      hdr = i + 4;
    } else {
      ++i;
      continue;
    }
    if (data[hdr] & 0x80) return -4;
    int type = data[hdr] & 0x1F;
    if (type == 7 || type == 8 || type == 6) {
      ++psCount;
    } else if (type >= 1 && type <= 5) {
      nalType = type;
      return hdr;
    }
    i = hdr;
  }
  return -3;
}

namespace {
bool h265_counted(int type) { return type == 32 || type == 33 || type == 34 || type == 39; }
bool h265_picture(int type) { return type <= 23; }  // trailing, leading, sub-layer and IRAP pictures
}  // namespace

int find_h265_nal(const unsigned char* data, int length, int& psCount, int& nalType) {
  if (length < 6) return -1;
  const int scan = length - 6;
  int i = 0;
  while (i < scan) {
    int hdr;
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
      hdr = i + 4;
    } else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      hdr = i + 3;
    } else {
      ++i;
      continue;
    }
    const unsigned char h = data[hdr];
    if (!(h & 1)) {  // base layer only
      int type = (h >> 1) & 0x3F;
      if (h265_counted(type)) {
        ++psCount;
      } else if (h265_picture(type)) {
        nalType = type;
        return i;
      }
    }
    i = hdr;
  }
  return -3;
}

int getFrameTypeH264(int nalType, const unsigned char* nal, int avail) {
  if (nalType == 5) return 1;
  if (nalType < 1 || nalType > 4) return 0;
  int n = avail - 1;  // the slice header follows the NAL header byte
  if (n <= 0) return 0;
  if (n > kSliceHeaderBytes) n = kSliceHeaderBytes;
  bs_t bs;
  bs_init(&bs, nal + 1, unsigned(n));
  bs_read_ue(&bs);  // first_mb_in_slice
  // With slice bytes starting 0x9A (1 00110 10), the first code reads 0 and this one 5, so the
  // result is 2.
  uint32_t sliceType = bs_read_ue(&bs);
  if (sliceType <= 4) return 3;
  switch (sliceType) {
    case 5: return 2;
    case 6: return 3;
    case 7: return 2;  // an I picture that is no IDR: decoding cannot start there
    case 8: return 2;
    case 9: return 2;
    default: return 0;
  }
}

int getFrameTypeH265(int nalType) {
  if (nalType >= 16 && nalType <= 23) return 1;
  if (nalType > 23 || nalType < 0) return 0;
  switch (nalType) {
    case 0: case 2: case 4: case 6: case 8: return 3;
    default: return 2;
  }
}

void EsPictureScan::start(bool hevc) {
  hevc_ = hevc;
  state_ = kSearching;
  headerNext_ = false;
  zeros_ = 0;
  sliceLen_ = 0;
  frameType = nalType = psCount = 0;
}

void EsPictureScan::header(unsigned char h) {
  if (hevc_) {
    if (h & 1) return;  // another layer
    const int type = (h >> 1) & 0x3F;
    if (h265_counted(type)) {
      ++psCount;
    } else if (h265_picture(type)) {
      nalType = type;
      frameType = getFrameTypeH265(type);
      state_ = kDone;
    }
    return;
  }
  if (h & 0x80) {  // forbidden bit: no picture can be read from this PES
    state_ = kDone;
    return;
  }
  const int type = h & 0x1F;
  if (type == 7 || type == 8 || type == 6) {
    ++psCount;
  } else if (type == 5) {
    nalType = type;
    frameType = 1;
    state_ = kDone;
  } else if (type >= 1 && type <= 4) {
    // The slice type lies behind the NAL header, so its bytes are gathered in slice_, header
    // first, as getFrameTypeH264 expects.
    nalType = type;
    slice_[0] = h;
    sliceLen_ = 1;
    state_ = kSlice;
  }
}

namespace {
// Whether the bits after a slice's NAL header hold first_mb_in_slice and slice_type whole
// (two Exp-Golomb codes), so that more bytes cannot change what they read.
bool slice_type_whole(const unsigned char* bytes, unsigned len) {
  const unsigned bits = len * 8;
  unsigned pos = 0;
  for (int code = 0; code < 2; ++code) {
    unsigned zeros = 0;
    while (pos < bits && !((bytes[pos / 8] >> (7 - pos % 8)) & 1)) {
      ++pos;
      if (++zeros > 32) return true;  // malformed either way: more bytes change nothing
    }
    if (pos >= bits) return false;
    // Skips the marker bit and as many value bits as there were zeros. For 0x9A the codes end at
    // bits 1 and 6, so one byte is enough.
    pos += 1 + zeros;
    if (pos > bits) return false;
  }
  return true;
}
}  // namespace

bool EsPictureScan::feed(const unsigned char* data, unsigned len) {
  for (unsigned i = 0; i < len && state_ != kDone; ++i) {
    const unsigned char b = data[i];
    if (state_ == kSlice) {
      slice_[sliceLen_++] = b;
      if (sliceLen_ == kSliceBytes) finish();
      continue;
    }
    if (headerNext_) {
      headerNext_ = false;
      zeros_ = 0;
      header(b);
      continue;
    }
    if (b == 0) {
      // Stopping at 2 lets three-byte and four-byte start codes, or longer zero runs, match the
      // same test below.
      if (zeros_ < 2) ++zeros_;
    } else {
      headerNext_ = b == 1 && zeros_ == 2;
      zeros_ = 0;
    }
  }
  // A slice header whose type is already whole is not held back for the next packet.
  if (state_ == kSlice && slice_type_whole(slice_ + 1, sliceLen_ - 1u)) finish();
  return state_ == kDone;
}

// Safe to call after the picture is settled: in kDone the results stay as they are. A scan still
// searching keeps frameType 0.
void EsPictureScan::finish() {
  if (state_ == kSlice) frameType = getFrameTypeH264(nalType, slice_, sliceLen_);
  state_ = kDone;
}
