#include "delivery/ts_parser_tools.h"

#include <cstring>

#include "delivery/ts_es_search.h"

namespace {
constexpr uint8_t kSync = 0x47;
constexpr unsigned kPesLengthBytes = 7;  // 6 bytes up to PES_packet_length, 1 of slack
constexpr uint8_t kNonRefLimit = 250;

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
  syncOffset = 0;
  headDone = 0;
  pesOpen = 0;
  headLen = 0;
  frameStart = 0;
  framePending = 0;
  framePesLength = framePesSeen = 0;
  framePesOpen = 0;
  keyWalkPending = 0;
  keyWalkStop = keyWalkFrom = 0;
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
  const unsigned ps = packetSize;
  if (buf[syncOffset] != kSync) return -1;
  ts_header h;
  // The PAT: packets of other PIDs before it are skipped, within the first kHeadPackets.
  uint64_t pat = 0;
  for (unsigned i = 0;; ++i) {
    if (i == kHeadPackets) return -2;
    pat = uint64_t(i) * ps;
    if (pat + syncOffset + kTsPacket > length) return 1;  // its bytes have not all arrived
    const unsigned char* pkt = buf + pat + syncOffset;
    if (pkt[0] != kSync) return -2;
    parse_ts_header(pkt, h);
    if (h.pid == 0) break;
  }
  if (parse_ts_pad(h, buf + pat + syncOffset) < 0) return -3;
  // The PMT: the first packet on its PID after the PAT.
  uint64_t pmt = pat;
  for (unsigned i = 1;; ++i) {
    if (i > kHeadPackets) return -3;
    pmt = pat + uint64_t(i) * ps;
    if (pmt + syncOffset + kTsPacket > length) return 1;
    const unsigned char* pkt = buf + pmt + syncOffset;
    if (pkt[0] != kSync) return -3;
    parse_ts_header(pkt, h);
    if (h.pid == pmtPid) break;
  }
  if (parse_ts_pmt(h, buf + pmt + syncOffset) < 0) return -3;
  if (videoPid == 0 && audioPid == 0) return -4;
  scanPos = uint32_t(pmt + ps);
  if (videoPid != 0 && videoStreamType != kStreamH264 && videoStreamType != kStreamH265) return -5;
  playableEnd = 0;
  return 0;
}

int CTsParserTools::headCheck() {
  if (failed || buf == nullptr || length < kTsPacket) return 0;
  if (packetSize == 0) {
    // Each probe waits for its byte rather than reading past the data. M2TS data may also
    // begin with the 4-byte time code of its first packet.
    struct Probe {
      uint8_t sync;
      uint8_t size;
    };
    static const Probe probes[] = {{0, 188}, {0, 192}, {0, 204}, {4, 192}};
    for (const Probe& pr : probes) {
      if (buf[pr.sync] != kSync) continue;
      if (length <= unsigned(pr.sync) + pr.size) return 0;
      if (buf[pr.sync + pr.size] == kSync) {
        packetSize = pr.size;
        syncOffset = pr.sync;
        break;
      }
    }
    if (packetSize == 0) {
      failed = 1;
      return 0;
    }
  }
  if (headDone || (videoPid != 0 && audioPid != 0)) return 1;
  int r = parse_ts_begin();
  if (r == 0) {
    holdPoint = 0;
    headDone = 1;
    return 1;
  }
  if (r > 0) return 0;  // the head's packets are still arriving
  failed = 1;
  return 0;
}

int CTsParserTools::checkStreamType() {
  if (buf == nullptr || length == 0) return -2;
  if (buf[0] != kSync && !(length > 4 && buf[4] == kSync)) return -1;
  headCheck();
  if (failed) return 1;
  return (videoStreamType == kStreamH264 || videoStreamType == kStreamH265) && videoPid != 0 ? 0 : 1;
}

void CTsParserTools::startPes(uint16_t len, unsigned payload) {
  pesLength = len;
  pesOpen = len == 0 ? 1 : 0;
  pesSeen = payload > kPesLengthBytes ? uint16_t(payload - kPesLengthBytes) : 0;
}

void CTsParserTools::endFrame(FrameNote notes[2], int& n) {
  if (!framePending) return;
  framePending = 0;
  picture.finish();
  if (picture.frameType > 0) notes[n++] = {frameStart, picture.frameType};
}

int CTsParserTools::videoPacket(uint32_t p, const unsigned char* pkt, const ts_header& h, int off,
                                FrameNote notes[2]) {
  if (off < 0) return -1;
  const unsigned payload = kTsPacket - unsigned(off);
  int n = 0;
  if (!h.payload_unit_start_indicator) {
    bool ended = false;
    if (!pesOpen) {
      uint32_t seen = uint32_t(pesSeen) + payload;
      pesSeen = seen > 0xFFFF ? 0xFFFF : uint16_t(seen);
      if (pesComplete()) {
        pesLength = pesSeen = 0;
        ended = true;
      }
    }
    // The picture of a frame may lie in a later packet than its first.
    if (framePending && picture.feed(pkt + off, payload)) {
      framePending = 0;
      if (picture.frameType > 0) notes[n++] = {frameStart, picture.frameType};
    }
    if (ended) endFrame(notes, n);
    return n;
  }
  endFrame(notes, n);  // the frame before ends here
  pes_header pes;
  int hl = parse_pes_header(pkt + off, payload, pes);
  if (hl < 0) return -2;
  startPes(pes.PES_packet_length, payload);
  frameStart = p;
  framePesLength = pesLength;
  framePesSeen = pesSeen;
  framePesOpen = pesOpen;
  framePending = 1;
  picture.start(videoStreamType == kStreamH265);
  if (picture.feed(pkt + off + hl, payload - unsigned(hl))) {
    framePending = 0;
    if (picture.frameType > 0) notes[n++] = {p, picture.frameType};
  }
  return n;
}

void CTsParserTools::applyFrame(const FrameNote& f, uint32_t& end) {
  if (f.type == 1) {
    holdPoint = 0;
    ++keyPointCount;
    end = f.at;
  } else if (f.type == 3) {
    if (nonRefFrameCount < kNonRefLimit) ++nonRefFrameCount;
    if (holdPoint == 0) holdPoint = f.at;
  } else if (f.type == 2) {
    if (holdPoint == 0) end = f.at;
  }
}

unsigned CTsParserTools::get_continuous_play_able_areas() {
  if (!headCheck()) return 0;
  if (scanPos >= length) return holdPoint ? holdPoint : playableEnd;  // nothing new has arrived
  if (!syncAt(scanPos)) return scanPos;
  const unsigned ps = packetSize;
  uint32_t end = playableEnd;
  uint32_t p = scanPos;
  bool moved = false;
  // A packet is analysed only once its successor has begun to arrive.
  while (syncAt(uint64_t(p) + ps)) {
    const unsigned char* pkt = buf + p + syncOffset;
    ts_header h;
    int off = parse_ts_header(pkt, h);
    if (h.pid != videoPid || videoPid == 0) {
      if (holdPoint == 0 && pesComplete()) end = p;
    } else {
      FrameNote notes[2];
      int n = videoPacket(p, pkt, h, off, notes);
      if (n < 0) return 0;
      for (int i = 0; i < n; ++i) applyFrame(notes[i], end);
    }
    p += ps;
    moved = true;
  }
  if (moved) {
    playableEnd = end;
    scanPos = p;
    keyWalkPending = 0;
  }
  return holdPoint ? holdPoint : end;
}

unsigned CTsParserTools::get_next_key_frame(unsigned* badSyncCount) {
  if (!headCheck()) return 0;
  if (scanPos >= length || !syncAt(scanPos)) return 0;
  const unsigned ps = packetSize;
  // A walk that stopped at the end of the data goes on with its own starting point, so
  // that the two-packet rule counts from where it began and not from each append.
  const uint32_t from = keyWalkPending && keyWalkStop == scanPos ? keyWalkFrom : scanPos;
  uint32_t p = scanPos;
  while (uint64_t(p) + syncOffset + kTsPacket <= length) {
    const unsigned char* pkt = buf + p + syncOffset;
    if (pkt[0] != kSync) {
      if (badSyncCount == nullptr) break;
      ++*badSyncCount;
      p += ps;
      continue;
    }
    ts_header h;
    int off = parse_ts_header(pkt, h);
    if (videoPid != 0 && h.pid == videoPid) {
      FrameNote notes[2];
      int n = videoPacket(p, pkt, h, off, notes);
      if (n == -2) return 0;
      for (int i = 0; i < n; ++i) {
        const FrameNote& f = notes[i];
        if (f.type != 1 || uint64_t(f.at) < uint64_t(from) + 2u * ps) continue;
        // The answer; the next walk resumes right after its first packet, with the PES
        // state of that moment.
        holdPoint = 0;
        playableEnd = f.at;
        scanPos = f.at + ps;
        ++keyPointCount;
        keyWalkPending = 0;
        // (A key frame is always settled by its own packets: by its NAL header, never at
        // its end, so the state kept at its first packet is its own.)
        pesLength = framePesLength;
        pesSeen = framePesSeen;
        pesOpen = framePesOpen;
        framePending = 0;
        return f.at;
      }
    }
    p += ps;
  }
  // A frame start that is no key frame is never an answer: playing resumed there would
  // decode garbage up to the next key frame.
  scanPos = p;
  keyWalkPending = 1;
  keyWalkStop = p;
  keyWalkFrom = from;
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
