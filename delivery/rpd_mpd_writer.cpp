// The DASH manifests the player reads for DRM RPD channels: "dynamic" for live, "static"
// for VOD, with SegmentTemplate and SegmentTimeline at 90 kHz. Index text is escaped for
// XML (and '$' for DASH templates), so it can add no element, attribute or template.
// $Number$ names the block: every Period's startNumber is the block id of its first
// segment, and a gap in the block ids (a failed segment removed) opens a new Period.
#include "delivery/rpd_mpd_writer.h"

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "delivery/player_text.h"
#include "delivery/rpd_playlist.h"
#include "delivery/rpd_writer_cache.h"
#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/qz_time.h"
#include "runtime/string_utils.h"

namespace {

// Counts the manifest being added: generateDrmMpd pops the oldest until four are left, then
// appends the new one.
constexpr uint32_t kGenerations = 5;
// Also the divisor that turns an index startTime into seconds: 900000 becomes a Period start of
// 10.000.
constexpr uint32_t kTimescale = 90000;
constexpr const char* kXsi = "http://www.w3.org/2001/XMLSchema-instance";

void appendf(std::string& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Adds at most 1023 characters per call and cuts off the rest. vsnprintf returns the length the
// full text would have had, so without the clamp a long line would make append read past the
// buffer. A negative result, a formatting error, adds nothing.
void appendf(std::string& s, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (n > 0) s.append(line, static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1);
}

// Guards time_server(), which the setter may change while a live manifest is being written.
std::mutex& time_server_mutex() {
  static std::mutex m;
  return m;
}
// Hold time_server_mutex() for as long as the returned reference is used.
std::string& time_server() {
  static std::string url;
  return url;
}

// The list is a ring closed by its own head, so the walk ends when it is back there and not at a
// null. The first record with the track's id wins; null means that the segment has nothing for
// this track.
const RPDInf* record_of(const Qz_List<RPDInf>& infs, uint16_t trackId) {
  for (const qz_list_node* n = infs.head.next; n != &infs.head; n = n->next) {
    const RPDInf* inf = static_cast<const RPDInf*>(n);
    if (inf->id == trackId) return inf;
  }
  return nullptr;
}

// The result points into init->uri, so it lives no longer than the init.
const char* ext_of(const RPDInit* init) { return RPDPlaylistBase::getUriSuffix(init->uri, init->uriLen); }

// The AdaptationSet and Representation heads of a track.
void track_head(std::string& m, const RPDTrack* t) {
  const std::string codecs = player_text::xmlAttr(t->codecs);
  // Type 1 is audio and anything else is written as video; periodSeconds asks for the same 1, and
  // for 2 as video.
  if (t->type == 1) {
    appendf(m,
            "<AdaptationSet id=\"%d\" contentType=\"audio\" segmentAlignment=\"true\" bitstreamSwitching=\"true\">\r\n",
            t->id);
    // The track's own sampling rate; 48000 when the index gives none.
    appendf(
        m,
        "<Representation id=\"%d\" mimeType=\"audio/mp4\" codecs=\"%s\" bandwidth=\"%u\" audioSamplingRate=\"%u\">\r\n",
        t->id, codecs.c_str(), t->bandwidth, t->sampleRate != 0 ? t->sampleRate : 48000u);
  } else {
    appendf(m,
            "<AdaptationSet id=\"%d\" contentType=\"video\" segmentAlignment=\"true\" bitstreamSwitching=\"true\">\r\n",
            t->id);
    appendf(m,
            "<Representation id=\"%d\" mimeType=\"video/mp4\" codecs=\"%s\" bandwidth=\"%u\" width=\"%d\" "
            "height=\"%d\" frameRate=\"%u/%u\">\r\n",
            t->id, codecs.c_str(), t->bandwidth, t->width, t->height, t->frameRateNum, t->frameRateDen);
  }
}

// Closes, innermost first, the two elements track_head left open and the two the generators open
// after it, so every track_head needs one track_tail.
void track_tail(std::string& m) {
  m += "</SegmentTimeline>\r\n</SegmentTemplate>\r\n</Representation>\r\n</AdaptationSet>\r\n";
}

// A duration from the index in ticks; one too long for the field saturates (converting it
// would overflow).
uint32_t duration_ticks(double seconds) {
  const double ticks = seconds * kTimescale;
  // Written as a negation so that a NaN, for which every comparison is false, gives 0 as well as
  // zero and negative durations do.
  if (!(ticks > 0)) return 0;
  // 2.0 seconds give 180000 ticks, and fractions of a tick are dropped. The 32-bit field is full
  // at about 47721.86 seconds.
  return ticks >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(ticks);
}

// t is the index's own start time and not relative to the Period; the generators make up for that
// with presentationTimeOffset. A startTime of 900000 with a duration of 4.0 gives t="900000"
// d="360000".
void s_line(std::string& m, const RPDInf* rec) {
  appendf(m, "<S t=\"%" PRIu64 "\" d=\"%u\"/>\r\n", rec->startTime, duration_ticks(rec->duration));
}

// Runs of segments with consecutive block ids: one Period each.
std::vector<std::vector<RPDSegment*>> runs_of(RPDInit* init) {
  // Blocks 7, 8, 10, 11 give the runs {7, 8} and {10, 11}. The pointers are borrowed from the
  // init's list. An init without segments gives no run, and so no Period in a live manifest.
  std::vector<std::vector<RPDSegment*>> runs;
  for (RPDSegment* s = init->segments.front(); s != nullptr; s = init->segments.next(s)) {
    // The empty test must come first, as back() on an empty vector is undefined; a run gets its
    // first segment right after it is made, so the inner back() has one.
    if (runs.empty() || runs.back().back()->tsIdx + 1 != s->tsIdx) runs.emplace_back();
    runs.back().push_back(s);
  }
  return runs;
}

}  // namespace

// The text is copied, so the caller may free url afterwards. Null clears the setting.
void qz_set_mpd_time_server(const char* url) {
  std::lock_guard<std::mutex> g(time_server_mutex());
  time_server() = url != nullptr ? url : "";
}

// Adds one manifest to the back of mpd->nodes, making the cache on first use. The early returns
// before that leave the cached manifests as they were.
void RPDPlaylist::generateDrmMpd(unsigned char brand, char* name) {
  // Both generators read inits.front() without a check of their own and rely on this one.
  if (tracks.empty() || inits.empty()) {
    QZ_LOG_LEVEL_ERR(1, "mpd tracks size:%u, init size:%u\n", tracks.count, inits.count);
    return;
  }
  RPDInit* first = inits.front();
  if (first == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "gen drm mpd, init is none");
    return;
  }
  // Only the first init is tested. A later one may be empty: the live writer passes over it, the
  // VOD writer gives it a Period without tracks.
  if (first->segments.empty()) {
    QZ_LOG_LEVEL_ERR(1, "gen drm mpd, segment in first init is none");
    return;
  }
  if (mpd == nullptr) {
    mpd = rpd_new_record<DrmMpdCache>();
    if (mpd == nullptr) return;
  }
  // Room is made before the new node is allocated. The node's memory goes back through free_ex, so
  // its text is freed and its destructor run by hand first.
  while (static_cast<uint32_t>(mpd->nodes.count) >= kGenerations) {
    DrmMpdNode* old = mpd->nodes.pop_front();
    free_ex(old->text);
    old->~DrmMpdNode();
    free_ex(old);
  }
  DrmMpdNode* node = rpd_new_record<DrmMpdNode>();
  if (node == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "out of pool memory, alloc drm mpde node");
    return;
  }
  // The node is listed before it has text. If the text cannot be allocated it stays listed, with a
  // null text, len 0 and hasInit 0.
  mpd->nodes.push_back(node);
  if (isVod)
    generateVodDrmMpd(node, brand, name);
  else
    generateLiveDrmMpd(node, brand, name);
}

// Writes a Period for each run of consecutive blocks and, inside it, an AdaptationSet for each
// track.
void RPDPlaylist::generateLiveDrmMpd(DrmMpdNode* node, unsigned char, char*) {
  char now[64];
  qz_get_mpd_gmtime(now);
  std::string m = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
  // A targetDuration of 4 gives an update period and a presentation delay of PT4S and a buffer of
  // PT8S. The epoch is the zero of the timeline: the first Period starts at 0 without an offset,
  // so a segment's t divided by 90000 reads as seconds since 1970.
  appendf(m,
          "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" xmlns:xsi=\"%s\" xmlns:cenc=\"urn:mpeg:cenc:2013\" "
          "xsi:schemaLocation=\"urn:mpeg:dash:schema:mpd:2011 DASH-MPD.xsd\" "
          "profiles=\"urn:mpeg:dash:profile:isoff-live:2011\" type=\"dynamic\" minimumUpdatePeriod=\"PT%dS\" "
          "minBufferTime=\"PT%dS\" suggestedPresentationDelay=\"PT%dS\" "
          "availabilityStartTime=\"1970-01-01T00:00:00Z\" publishTime=\"%s\">\r\n",
          kXsi, targetDuration, targetDuration * 2, targetDuration, now);
  node->firstInitIdx = inits.front()->tsIdx;
  bool firstSegment = true;
  int periodId = 0;
  for (RPDInit* i = inits.front(); i != nullptr; i = inits.next(i)) {
    // The whole init URI goes into the name, behind the track id and a 1; media names have a 2
    // there. Track 3 with init_12.mp4 gets 3_1_init_12.mp4 and 3_2_seg_$Number$.mp4.
    const std::string init = player_text::dashTemplate(i->uri);
    const std::string ext = player_text::dashTemplate(ext_of(i));
    // The temporary vector lives until the loop ends, so the run references stay valid in the
    // body.
    for (const std::vector<RPDSegment*>& run : runs_of(i)) {
      if (firstSegment) {
        node->firstSegIdx = run.front()->tsIdx;
        firstSegment = false;
      }
      // The first Period starts at 0 and its times are the segments' own; a later one
      // starts at its first segment and offsets its times by it.
      const bool later = periodId > 0;
      // The first record of the run's first segment sets the Period start, whichever track it
      // belongs to; without a record the start is 0.
      const RPDInf* lead = run.front()->infs.front();
      const uint64_t startT = lead != nullptr ? lead->startTime : 0;
      if (later)
        appendf(m, "<Period id=\"%d\" start=\"PT%0.3fS\">\r\n", periodId, static_cast<double>(startT) / kTimescale);
      else
        appendf(m, "<Period id=\"%d\" start=\"PT%0.1fS\">\r\n", periodId, 0.0);
      ++periodId;
      for (RPDTrack* t = tracks.front(); t != nullptr; t = tracks.next(t)) {
        track_head(m, t);
        if (later) {
          // The track's first record anywhere in the run, as its first segment may lack one. With
          // a lead at 900000 the Period starts at 10.000, and a track whose first record is at
          // 900900 is offset by 900900, so its media still begins at the Period start. A track
          // without records falls back to the lead's time.
          const RPDInf* own = nullptr;
          for (RPDSegment* s : run)
            if (own == nullptr) own = record_of(s->infs, t->id);
          appendf(m,
                  "<SegmentTemplate timescale=\"%d\" presentationTimeOffset=\"%" PRIu64
                  "\" initialization=\"%d_%d_%s\" media = \"%d_%d_seg_$Number$.%s\" startNumber = \"%u\" >\r\n",
                  kTimescale, own != nullptr ? own->startTime : startT, t->id, 1, init.c_str(), t->id, 2, ext.c_str(),
                  run.front()->tsIdx);
        } else {
          // Without a presentationTimeOffset the offset is 0, which fits a Period that starts at
          // 0.
          appendf(m,
                  "<SegmentTemplate timescale=\"%d\" initialization=\"%d_%d_%s\" media = \"%d_%d_seg_$Number$.%s\" "
                  "startNumber = \"%u\" >\r\n",
                  kTimescale, t->id, 1, init.c_str(), t->id, 2, ext.c_str(), run.front()->tsIdx);
        }
        m += "<SegmentTimeline>\r\n";
        for (RPDSegment* s : run)
          if (const RPDInf* rec = record_of(s->infs, t->id)) s_line(m, rec);
        track_tail(m);
      }
      m += "</Period>\r\n";
    }
  }
  std::string server;
  {
    // Copied under the lock, so that the formatting below runs without it.
    std::lock_guard<std::mutex> g(time_server_mutex());
    server = time_server();
  }
  // Only a time server the deployment set: the manifest never names one of the index's.
  if (!server.empty())
    appendf(m, "<UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:http-iso:2014\" value=\"%s\"/>\r\n",
            player_text::xmlAttr(server.c_str()).c_str());
  m += "</MPD>";
  // The node owns this copy until generateDrmMpd drops it with free_ex. len leaves out the
  // terminating NUL.
  node->text = StringUtils::strmalloc(m.c_str(), static_cast<int>(m.size()));
  node->len = node->text != nullptr ? static_cast<uint32_t>(m.size()) : 0;
  node->hasInit = node->text != nullptr ? 1 : 0;
}

// Block ids are counted here and not read from tsIdx: each init takes one and its segments the
// next ones, in the order updateVodAllTsIdx uses. The two must stay in step.
void RPDPlaylist::generateVodDrmMpd(DrmMpdNode* node, unsigned char, char*) {
  std::string m = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
  // The item's length as well as each Period's: players that do not add up the Periods
  // (ffmpeg's) would otherwise know no duration.
  double itemDuration = 0;
  for (RPDInit* i = inits.front(); i != nullptr; i = inits.next(i)) itemDuration += periodSeconds(i);
  appendf(m,
          "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" xmlns:xsi=\"%s\" xmlns:cenc=\"urn:mpeg:cenc:2013\" "
          "xsi:schemaLocation=\"urn:mpeg:dash:schema:mpd:2011 DASH-MPD.xsd\" "
          "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" type=\"static\" minBufferTime=\"PT%dS\" "
          "mediaPresentationDuration=\"PT%0.1fS\">\r\n",
          kXsi, targetDuration, itemDuration);
  node->firstInitIdx = inits.front()->tsIdx;
  bool firstSegment = true;
  // The block id of the current Period's init. With three segments in the first Period, the second
  // has init block 4 and startNumber 5.
  uint32_t block = 0;
  int periodId = 0;
  for (RPDInit* i = inits.front(); i != nullptr; i = inits.next(i), ++periodId) {
    appendf(m, "<Period id=\"%d\" duration=\"PT%0.1fS\">\r\n", periodId, periodSeconds(i));
    const std::string ext = player_text::dashTemplate(ext_of(i));
    if (firstSegment && !i->segments.empty()) {
      node->firstSegIdx = block + 1;
      firstSegment = false;
    }
    for (RPDTrack* t = tracks.front(); t != nullptr; t = tracks.next(t)) {
      // This record's startTime becomes the track's presentationTimeOffset, so each track begins
      // at the start of the Period.
      const RPDInf* firstRec = nullptr;
      for (RPDSegment* s = i->segments.front(); s != nullptr && firstRec == nullptr; s = i->segments.next(s))
        firstRec = record_of(s->infs, t->id);
      // A track without a record in this Period has nothing to play in it.
      if (firstRec == nullptr) continue;
      track_head(m, t);
      // Unlike in the live manifest, the init name carries the block id and not the URI: track 3
      // in a Period with init block 4 asks for 3_1_init_4.mp4.
      appendf(m,
              "<SegmentTemplate timescale=\"%d\" presentationTimeOffset=\"%" PRIu64
              "\" initialization=\"%d_%d_init_%u.%s\" media = \"%d_%d_seg_$Number$.%s\" startNumber = \"%u\" >\r\n",
              kTimescale, firstRec->startTime, t->id, 1, block, ext.c_str(), t->id, 2, ext.c_str(), block + 1);
      m += "<SegmentTimeline>\r\n";
      for (RPDSegment* s = i->segments.front(); s != nullptr; s = i->segments.next(s))
        if (const RPDInf* rec = record_of(s->infs, t->id)) s_line(m, rec);
      track_tail(m);
    }
    m += "</Period>\r\n";
    // One for the init, counted even when it has no segments.
    block += 1 + static_cast<uint32_t>(i->segments.count);
  }
  m += "</MPD>";
  node->text = StringUtils::strmalloc(m.c_str(), static_cast<int>(m.size()));
  node->len = node->text != nullptr ? static_cast<uint32_t>(m.size()) : 0;
  node->hasInit = node->text != nullptr ? 1 : 0;
}

// The video track sets the length; under 0.1 seconds counts as no video, and the audio track is
// used instead.
double RPDPlaylist::periodSeconds(RPDInit* init) {
  const double video = getPeriodDuration(init, 2);
  return video < 0.1 ? getPeriodDuration(init, 1) : video;
}

// Sums the index durations of the first track of this type. A segment without a record for it adds
// nothing, and a missing track gives 0.
double RPDPlaylist::getPeriodDuration(RPDInit* init, unsigned char type) {
  if (init == nullptr) return 0;
  const RPDTrack* track = nullptr;
  for (RPDTrack* t = tracks.front(); t != nullptr && track == nullptr; t = tracks.next(t))
    if (t->type == type) track = t;
  if (track == nullptr) return 0;
  double sum = 0;
  for (RPDSegment* s = init->segments.front(); s != nullptr; s = init->segments.next(s))
    if (const RPDInf* rec = record_of(s->infs, track->id)) sum += rec->duration;
  return sum;
}

// Searches from the end for the last dot: "seg_7.m4s" with length 9 gives a pointer to "m4s".
// Without a dot the whole URI comes back, which getUriPrefix takes as the sign that there is none.
const char* RPDPlaylistBase::getUriSuffix(const char* uri, uint32_t len) {
  if (uri == nullptr) return "";
  for (uint32_t i = len; i > 0; --i)
    if (uri[i - 1] == '.') return uri + i;
  return uri;
}

// Copies what stands before the last dot, cut to fit and always terminated, and returns the length
// copied.
uint32_t RPDPlaylistBase::getUriPrefix(const char* uri, uint32_t len, char* out, uint32_t outLen) {
  if (out == nullptr || outLen == 0) return 0;
  uint32_t n = 0;
  if (uri != nullptr) {
    const char* suffix = getUriSuffix(uri, len);
    // For "seg_7.m4s" the suffix starts at 6, and one less for the dot leaves the 5 characters of
    // "seg_7".
    n = suffix != uri ? static_cast<uint32_t>(suffix - uri - 1) : len;
    // outLen is at least 1 here, so the subtraction cannot wrap.
    if (n > outLen - 1) n = outLen - 1;
    std::memcpy(out, uri, n);
  }
  out[n] = 0;
  return n;
}

// Big-endian, as box fields are: 56 becomes 00 00 00 38. It returns the next write position, so
// calls can be chained.
unsigned char* RPDPlaylistBase::appendInt32(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
  return p + 4;
}

// Reads exactly 16 raw bytes from keyId. On success the caller owns the box; on failure it returns
// 0 and leaves out and outLen untouched.
int RPDPlaylistBase::generateIrdetoWidevinePssh(const unsigned char* keyId, unsigned char** out, unsigned* outLen) {
  static const unsigned char kWidevine[16] = {0xed, 0xef, 0x8b, 0xa9, 0x79, 0xd6, 0x4a, 0xce,
                                              0xa3, 0xc8, 0x27, 0xdc, 0xd5, 0x1d, 0x21, 0xed};
  static const unsigned char kCbcs[6] = {0x48, 0xF3, 0xC6, 0x89, 0x9B, 0x06};
  if (keyId == nullptr || out == nullptr || outLen == nullptr) return 0;
  unsigned char* box = static_cast<unsigned char*>(QZ_MALLOC(56));
  if (box == nullptr) return 0;
  // The size of the whole box: 4 for this field, 4 for the type, 4 for version and flags, 16 for
  // the system id, 4 for the data size and 24 of data make 56.
  unsigned char* p = appendInt32(box, 56);
  std::memcpy(p, "pssh", 4);
  p = appendInt32(p + 4, 0);
  std::memcpy(p, kWidevine, 16);
  // The data size: two lead bytes, the 16-byte key id and the six bytes of kCbcs.
  p = appendInt32(p + 16, 24);
  *p++ = 0x12;
  *p++ = 0x10;
  std::memcpy(p, keyId, 16);
  std::memcpy(p + 16, kCbcs, 6);
  *out = box;
  *outLen = 56;
  return 1;
}
