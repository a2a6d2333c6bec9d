#include "delivery/ts_parser_tools.h"

#include <cstring>

#include "delivery/ts_es_search.h"

namespace {
constexpr uint8_t kSync = 0x47;
constexpr unsigned kPesLengthBytes = 7;  // 6 bytes up to PES_packet_length, 1 of slack
constexpr uint8_t kNonRefLimit = 250;
constexpr unsigned kKeyPointGap = 5;     // packets between two parameter-set key points

bool is_audio_type(uint8_t t) { return t == 0x03 || t == 0x04 || t == 0x0F || t == 0x81; }
bool is_video_type(uint8_t t) {
  return t == 0x01 || t == 0x02 || t == 0x10 || t == 0x1B || t == 0x24 || t == 0x42;
}
constexpr uint8_t kStreamH264 = 0x1B;
constexpr uint8_t kStreamH265 = 0x24;

// Start and end of the PSI section carried by a packet whose payload starts at `off`;
// false when the pointer field or the section head does not fit the packet.
bool psi_section(const unsigned char* pkt, const ts_header& h, int off, unsigned& start, unsigned& end) {
  unsigned pos = unsigned(off);
  if (h.payload_unit_start_indicator) {
    if (pos >= CTsParserTools::kTsPacket) return false;
    pos += 1u + pkt[pos];
  }
  if (pos + 3 > CTsParserTools::kTsPacket) return false;
  unsigned sectionLength = ((pkt[pos + 1] & 0x0Fu) << 8) | pkt[pos + 2];
  start = pos;
  end = pos + 3 + sectionLength;  // up to and including the CRC
  if (end > CTsParserTools::kTsPacket) end = CTsParserTools::kTsPacket;
  return true;
}
}  // namespace

CTsParserTools::CTsParserTools() : spareCount(0), nonRefFrameCount(0), holdPoint(0) { reset(); }

CTsParserTools::~CTsParserTools() {}

void CTsParserTools::reset() {
  buf = nullptr;
  length = 0;
  packetSize = 0;
  videoStreamType = 0;
  keyPointCount = 0;
  failed = 0;
  if (nonRefFrameCount != 0) nonRefFrameCount = 1;
  pmtPid = videoPid = audioPid = 0;
  scanPos = playableEnd = holdPoint = 0;
  pesLength = pesSeen = 0;
  headDone = 0;
  pesOpen = 0;
  headLen = 0;
}

void CTsParserTools::append_data(const unsigned char* data, unsigned len) {
  if (buf != nullptr && data != buf) {
    // Compared with a private copy: the previous buffer may already be freed.
    unsigned n = headLen < len ? headLen : len;
    if (n > 0 && (data == nullptr || std::memcmp(headCopy, data, n) != 0)) reset();
  }
  buf = data;
  length = data ? len : 0;
  unsigned want = length < kHeadCompare ? length : kHeadCompare;
  if (want > headLen) {
    std::memcpy(headCopy + headLen, data + headLen, want - headLen);
    headLen = want;
  }
}

int CTsParserTools::parse_ts_header(const unsigned char* pkt, ts_header& h) {
  h.sync_byte = pkt[0];
  h.transport_error_indicator = (pkt[1] >> 7) & 1;
  h.payload_unit_start_indicator = (pkt[1] >> 6) & 1;
  h.transport_priority = (pkt[1] >> 5) & 1;
  h.pid = uint16_t(((pkt[1] & 0x1F) << 8) | pkt[2]);
  h.transport_scrambling_control = (pkt[3] >> 6) & 3;
  h.adaptation_field_control = (pkt[3] >> 4) & 3;
  h.continuity_counter = pkt[3] & 0x0F;
  if (h.adaptation_field_control == 0) return -1;
  unsigned off = 4;
  if (h.adaptation_field_control & 2) off = 5u + pkt[4];
  if (off > kTsPacket) return -1;
  return int(off);
}

int CTsParserTools::parse_ts_pad(ts_header& h, const unsigned char* pkt) {
  int off = parse_ts_header(pkt, h);
  if (off < 0) return -3;
  unsigned start, end;
  if (!psi_section(pkt, h, off, start, end)) return -3;
  const unsigned first = start + 8;              // after the section head
  const unsigned last = end >= 4 ? end - 4 : 0;  // the CRC is not an entry
  for (unsigned p = first; p + 4 <= last; p += 4) {
    ts_pat_section e;
    e.program_number = uint16_t((pkt[p] << 8) | pkt[p + 1]);
    e.pid = uint16_t(((pkt[p + 2] & 0x1F) << 8) | pkt[p + 3]);
    if (e.program_number == 0) continue;  // network PID
    pmtPid = e.pid;
    return 0;
  }
  return -3;
}

int CTsParserTools::parse_ts_pmt(ts_header& h, const unsigned char* pkt) {
  int off = parse_ts_header(pkt, h);
  if (off < 0 || h.pid != pmtPid) return -3;
  unsigned start, end;
  if (!psi_section(pkt, h, off, start, end)) return -3;
  if (start + 12 > kTsPacket) return -3;
  unsigned programInfo = ((pkt[start + 10] & 0x0Fu) << 8) | pkt[start + 11];
  const unsigned last = end >= 4 ? end - 4 : 0;
  int entries = 0;
  for (unsigned p = start + 12 + programInfo; p + 5 <= last;) {
    uint8_t type = pkt[p];
    uint32_t pid = ((pkt[p + 1] & 0x1Fu) << 8) | pkt[p + 2];
    unsigned esInfo = ((pkt[p + 3] & 0x0Fu) << 8) | pkt[p + 4];
    ++entries;
    if (is_audio_type(type)) {
      audioPid = pid;
    } else if (is_video_type(type)) {
      videoPid = pid;
      videoStreamType = type;
    }
    p += 5 + esInfo;
  }
  return entries > 0 ? entries : -3;
}

int CTsParserTools::parse_ts_begin() {
  if (buf[0] != kSync) return -1;
  ts_header h;
  if (parse_ts_header(buf, h) < 0 || h.pid != 0) return h.pid != 0 ? -2 : -3;
  if (parse_ts_pad(h, buf) < 0) return -3;
  if (buf[packetSize] != kSync || parse_ts_pmt(h, buf + packetSize) < 0) return -3;
  if (videoPid == 0 && audioPid == 0) return -4;
  scanPos = 2u * packetSize;
  if (videoPid != 0 && videoStreamType != kStreamH264 && videoStreamType != kStreamH265) return -5;
  playableEnd = 0;
  return 0;
}

int CTsParserTools::headCheck() {
  if (failed || buf == nullptr || length < kTsPacket) return 0;
  if (packetSize == 0) {
    if (buf[0] != kSync) {
      failed = 1;
      return 0;
    }
    // Each probe waits for its byte rather than reading past the data.
    static const unsigned sizes[] = {188, 192, 204};
    for (unsigned s : sizes) {
      if (length <= s) return 0;
      if (buf[s] == kSync) {
        packetSize = uint8_t(s);
        break;
      }
    }
    if (packetSize == 0) {
      failed = 1;
      return 0;
    }
  }
  if (headDone || (videoPid != 0 && audioPid != 0)) return 1;
  if (length < unsigned(packetSize) + kTsPacket) return 0;  // the PMT packet is not complete yet
  int r = parse_ts_begin();
  if (r >= 0) {
    holdPoint = 0;
    headDone = 1;
    return 1;
  }
  failed = 1;
  return 0;
}

int CTsParserTools::checkStreamType() {
  if (buf == nullptr || length == 0) return -2;
  if (buf[0] != kSync) return -1;
  headCheck();
  if (failed) return 1;
  return (videoStreamType == kStreamH264 || videoStreamType == kStreamH265) && videoPid != 0 ? 0 : 1;
}

void CTsParserTools::startPes(uint16_t len, unsigned payload) {
  pesLength = len;
  pesOpen = len == 0 ? 1 : 0;
  pesSeen = payload > kPesLengthBytes ? uint16_t(payload - kPesLengthBytes) : 0;
}

int CTsParserTools::searchPicture(const unsigned char* es, int esLen, int& counted, int& nalType, int& frameType) {
  counted = 0;
  nalType = 0;
  frameType = 0;
  int r;
  if (videoStreamType == kStreamH265) {
    r = find_h265_nal(es, esLen, counted, nalType);
    if (r >= 0) frameType = getFrameTypeH265(nalType);
  } else {
    r = find_h264_nal(es, esLen, counted, nalType);
    if (r >= 0) frameType = getFrameTypeH264(nalType, es + r, esLen - r);
  }
  return r;
}

unsigned CTsParserTools::get_continuous_play_able_areas() {
  if (!headCheck()) return 0;
  if (scanPos >= length) return holdPoint ? holdPoint : playableEnd;  // nothing new has arrived
  if (buf[scanPos] != kSync) return scanPos;
  const unsigned ps = packetSize;
  uint32_t pending = 0;
  uint32_t end = playableEnd;
  uint32_t p = scanPos;
  bool moved = false;
  // A packet is analysed only once its successor has begun to arrive.
  while (uint64_t(p) + ps < length && buf[p + ps] == kSync) {
    const unsigned char* pkt = buf + p;
    ts_header h;
    int off = parse_ts_header(pkt, h);
    if (h.pid != videoPid || videoPid == 0) {
      if (pending == 0 && holdPoint == 0 && pesComplete()) end = p;
    } else if (!h.payload_unit_start_indicator) {
      if (off < 0) return 0;
      if (!pesOpen) {
        uint32_t seen = uint32_t(pesSeen) + (kTsPacket - unsigned(off));
        pesSeen = seen > 0xFFFF ? 0xFFFF : uint16_t(seen);
        if (pesComplete()) pesLength = pesSeen = 0;
      }
    } else {
      if (off < 0) return 0;
      pes_header pes;
      const unsigned payload = kTsPacket - unsigned(off);
      int hl = parse_pes_header(pkt + off, payload, pes);
      if (hl < 0) return 0;
      int counted, nalType, t;
      int r = searchPicture(pkt + off + hl, int(payload) - hl, counted, nalType, t);
      const bool spaced = uint64_t(p) > uint64_t(pending) + uint64_t(kKeyPointGap) * ps;
      if (r < 0) {
        if (counted && spaced) {
          holdPoint = 0;
          ++keyPointCount;
          end = pending = p;
        }
      } else {
        if (counted && spaced) {
          holdPoint = 0;
          ++keyPointCount;
          end = pending = p;
          if (t == 1) pending = 0;
        } else if (t == 1) {
          if (pending) {
            pending = 0;
          } else {
            holdPoint = 0;
            ++keyPointCount;
            end = p;
          }
        }
        if (t == 3) {
          if (nonRefFrameCount < kNonRefLimit) ++nonRefFrameCount;
          if (holdPoint == 0) holdPoint = p;
        } else if (t == 2) {
          if (holdPoint == 0) end = p;
        }
      }
      startPes(pes.PES_packet_length, payload);
    }
    p += ps;
    moved = true;
  }
  if (moved) {
    playableEnd = end;
    scanPos = p;
  }
  return holdPoint ? holdPoint : end;
}

unsigned CTsParserTools::get_next_key_frame(unsigned* badSyncCount) {
  if (!headCheck()) return 0;
  if (scanPos >= length || buf[scanPos] != kSync) return 0;
  const unsigned ps = packetSize;
  const uint32_t from = scanPos;
  uint32_t p = scanPos;
  while (uint64_t(p) + kTsPacket <= length) {
    if (buf[p] != kSync) {
      if (badSyncCount == nullptr) break;
      ++*badSyncCount;
      p += ps;
      continue;
    }
    const unsigned char* pkt = buf + p;
    ts_header h;
    int off = parse_ts_header(pkt, h);
    if (videoPid != 0 && h.pid == videoPid && h.payload_unit_start_indicator && off >= 0) {
      pes_header pes;
      const unsigned payload = kTsPacket - unsigned(off);
      int hl = parse_pes_header(pkt + off, payload, pes);
      if (hl < 0) return 0;
      int counted, nalType, t;
      int r = searchPicture(pkt + off + hl, int(payload) - hl, counted, nalType, t);
      const int keyNal = videoStreamType == kStreamH265 ? 19 : 5;
      const bool key = (r >= 1 && nalType >= keyNal) || counted > 0;
      if (key && uint64_t(p) >= uint64_t(from) + 2u * ps) {
        holdPoint = 0;
        playableEnd = p;
        scanPos = p + ps;
        ++keyPointCount;
        return p;
      }
      if (!key) startPes(pes.PES_packet_length, 0);
    }
    p += ps;
  }
  // A frame start that is no key frame is never an answer: playing resumed there would
  // decode garbage up to the next key frame.
  scanPos = p;
  return 0;
}

unsigned CTsParserTools::check_ts_fmt_piece(const unsigned char* data, unsigned len, unsigned pieceIdx,
                                            unsigned pieceSize, unsigned& firstBad) {
  uint64_t rem = (uint64_t(pieceIdx) * pieceSize) % kTsPacket;
  unsigned first = rem ? unsigned(kTsPacket - rem) : 0;
  unsigned bad = 0;
  for (uint64_t off = first; off < len; off += kTsPacket) {
    if (data[off] != kSync) {
      if (bad == 0) firstBad = unsigned(off);
      ++bad;
    }
  }
  return bad;
}
