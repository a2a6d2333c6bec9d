// The HLS texts the player reads for RPD channels: the master playlist and one media
// playlist per track of a DRM playlist, and the single media playlist of a plain one.
// Texts grow as needed; index text that could add a line, a tag or an attribute is
// refused with a log line and never written.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "delivery/plain_rpd_playlist.h"
#include "delivery/player_text.h"
#include "delivery/rpd_playlist.h"
#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/string_utils.h"

namespace {

// How many groups of media playlists a DRM playlist keeps at most.
constexpr uint32_t kGenerations = 5;

void appendf(std::string& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char small[256];
  // The first vsnprintf uses up args, so formatting a long text a second time needs its own copy.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  // n is the full length without the NUL: 255 characters still fit in the small buffer, 256 take
  // the second pass. A negative n is a format error and adds nothing.
  if (n >= 0 && static_cast<size_t>(n) < sizeof(small)) {
    s.append(small, static_cast<size_t>(n));
  } else if (n > 0) {
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, again);
    s.append(big.data(), static_cast<size_t>(n));
  }
  va_end(again);
}

const char* text_or_empty(const char* t) { return t != nullptr ? t : ""; }

// A heap copy (mallocEx) of the text, or null.
char* heap_text(const std::string& s, uint32_t& len) {
  // The copy is released with free_ex by its owner. The length leaves out the NUL and is 0 when
  // the copy fails, so the pair stays consistent.
  char* t = StringUtils::strmalloc(s.c_str(), static_cast<int>(s.size()));
  len = t != nullptr ? static_cast<uint32_t>(s.size()) : 0;
  return t;
}

const RPDInf* record_of(const Qz_List<RPDInf>& infs, uint16_t trackId) {
  // The list is circular, so the walk ends when it is back at the head. The first record with the
  // track's id is taken.
  for (const qz_list_node* n = infs.head.next; n != &infs.head; n = n->next) {
    const RPDInf* inf = static_cast<const RPDInf*>(n);
    if (inf->id == trackId) return inf;
  }
  return nullptr;
}

// The key line of a segment, or empty; false when the key's texts may not be written.
bool key_line(const RPDKey* key, unsigned char brand, const char* name, std::string& out) {
  // The caller uses one string for all segments, so it is emptied first; otherwise a segment
  // without a key would repeat the key line of the one before.
  out.clear();
  if (key == nullptr || key->method == nullptr) return true;
  const char* keyId = text_or_empty(key->keyId);
  const char* iv = text_or_empty(key->iv);
  if (!player_text::hlsQuotable(keyId) || !player_text::hexDigits(iv)) return false;
  // Brand 1 goes with AES-128 and brand 2 with SAMPLE-AES. For other pairs the result is true with
  // an empty line, so the segment is still listed, without a key line. The method is printed only
  // after it has matched one of these two names, so it needs no check of its own.
  if (std::strcmp(key->method, "AES-128") == 0 && brand == 1) {
    if (name == nullptr) {
      appendf(out, "#EXT-X-KEY:METHOD=%s,URI=\"%s\",IV=0x%s\r\n", key->method, "", iv);
    } else {
      if (!player_text::hlsQuotable(name)) return false;
      // The key URI is the name with its last seven characters replaced by the key id.
      const size_t n = std::strlen(name);
      // A name of 20 characters keeps its first 13; one of seven or fewer keeps nothing, and the
      // URI is then the key id alone.
      const std::string base(name, n > 7 ? n - 7 : 0);
      appendf(out, "#EXT-X-KEY:METHOD=%s,URI=\"%s%s\",IV=0x%s\r\n", key->method, base.c_str(), keyId, iv);
    }
  } else if (std::strcmp(key->method, "SAMPLE-AES") == 0 && brand == 2) {
    const char* wv = text_or_empty(key->wv);
    // The key id is held to hexadecimal digits here because it is written as a 0x number; in the
    // AES-128 line it is part of a quoted URI, where the looser test above is enough.
    if (!player_text::base64Text(wv) || !player_text::hexDigits(keyId)) return false;
    appendf(out,
            "#EXT-X-KEY:METHOD=%s,URI=\"data:text/plain;base64,%s\",KEYID=\"0x%s\",IV=0x%s,"
            "KEYFORMAT=\"urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed\",KEYFORMATVERSION=\"1\"\r\n",
            key->method, wv, keyId, iv);
  }
  return true;
}

void build_master(RPDPlaylist& p, DrmM3u8Cache& cache) {
  // The audio codecs are gathered in a first pass because a video line names them all before its
  // own, even those of audio tracks further down the list. Repeats are dropped: two "mp4a.40.2"
  // tracks and an "avc1.64001f" video give CODECS="mp4a.40.2,avc1.64001f". The entries point into
  // the tracks and are not copies.
  std::vector<const char*> audioCodecs;
  for (RPDTrack* t = p.tracks.front(); t != nullptr; t = p.tracks.next(t)) {
    if (t->type != 1) continue;
    const char* c = text_or_empty(t->codecs);
    if (!player_text::hlsQuotable(c)) continue;
    bool seen = false;
    for (const char* a : audioCodecs) seen = seen || std::strcmp(a, c) == 0;
    if (!seen) audioCodecs.push_back(c);
  }
  std::string m = "#EXTM3U\r\n#EXT-X-INDEPENDENT-SEGMENTS\r\n";
  for (RPDTrack* t = p.tracks.front(); t != nullptr; t = p.tracks.next(t)) {
    if (!player_text::hlsQuotable(t->codecs)) {
      QZ_LOG_LEVEL_ERR(1, "gen drm m3u8, track:%u codecs refused", t->id);
      continue;
    }
    if (t->type == 1) {
      appendf(m,
              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"%s\",URI=\"%d_audio.m3u8\",NAME=\"%d_audio.m3u8\",BANDWIDTH=%u,"
              "CHANNELS=%d\r\n",
              "audioGroup", t->id, t->id, t->bandwidth, t->channels);
    } else if (t->type == 2) {
      // A zero denominator gives a rate of 0.00 instead of a division by zero; 30000 over 1001 is
      // written as 29.97.
      const double rate = t->frameRateDen != 0 ? static_cast<double>(t->frameRateNum) / t->frameRateDen : 0.0;
      appendf(m, "#EXT-X-STREAM-INF:BANDWIDTH=%u,RESOLUTION=%dx%d,FRAME-RATE=%0.2f,", t->bandwidth, t->width, t->height,
              rate);
      m += "CODECS=\"";
      for (const char* a : audioCodecs) appendf(m, "%s,", a);
      appendf(m, "%s\",AUDIO=\"%s\"\r\n", text_or_empty(t->codecs), "audioGroup");
      appendf(m, "%d_video.m3u8\r\n", t->id);
    }
  }
  if (m.size() >= 2) m.resize(m.size() - 2);  // no line end after the last line
  cache.masterText = heap_text(m, cache.masterLen);
}

// One track's media playlist.
std::string media_text(RPDPlaylist& p, const RPDTrack& track, unsigned char brand, const char* name) {
  std::string m;
  appendf(m, "#EXTM3U\r\n#EXT-X-VERSION:%d\r\n#EXT-X-TARGETDURATION:%d\r\n#EXT-X-MEDIA-SEQUENCE:%u\r\n", p.version,
          p.targetDuration, p.sequence);
  std::string key;
  uint32_t initNo = 0;
  for (RPDInit* i = p.inits.front(); i != nullptr; i = p.inits.next(i), ++initNo) {
    // The URI is written inside quotes, which the first test covers; the second also refuses an
    // empty one or one that starts with '#'. The segments under a refused init are skipped with
    // it, since they would otherwise be listed under the map of an earlier init.
    if (!player_text::hlsQuotable(i->uri) || !player_text::uriLine(i->uri)) {
      QZ_LOG_LEVEL_ERR(1, "gen drm m3u8, init:%u uri refused, its segments left out", i->tsIdx);
      continue;
    }
    // An HLS key stays in force until the next key tag, so METHOD=NONE stops the previous init's
    // key from applying to this map. File names are made of the track id, 1 for an init or 2 for a
    // segment, and the URI, as in "3_1_init.mp4".
    appendf(m, "#EXT-X-KEY:METHOD=NONE\r\n#EXT-X-MAP:URI=\"%d_%d_%s\"\r\n", track.id, 1, i->uri);
    uint32_t segNo = 0;
    for (RPDSegment* s = i->segments.front(); s != nullptr; s = i->segments.next(s), ++segNo) {
      if (!player_text::uriLine(s->uri) || !key_line(s->key, brand, name, key)) {
        QZ_LOG_LEVEL_ERR(1, "gen drm m3u8, segment:%u refused", s->tsIdx);
        continue;
      }
      m += key;
      // Durations are kept per track, so a segment without a record for this track gets no entry
      // in its playlist.
      const RPDInf* rec = record_of(s->infs, track.id);
      if (rec == nullptr) continue;
      // Segment 0 of an init after the first follows a change of map, so it is marked as a break
      // even when the segment itself carries no flag.
      if (s->x || (segNo == 0 && initNo > 0)) {
        m += "#EXT-X-DISCONTINUITY\r\n";
      } else if (s->discontinuity) {
        appendf(m, "#EXT-X-DISCONTINUITY-SEQUENCE:%u\r\n#EXT-X-DISCONTINUITY\r\n", s->tsIdx);
      }
      appendf(m, "#EXTINF:%0.3f\r\n%d_%d_%s\r\n", rec->duration, track.id, 2, s->uri);
    }
  }
  // In HLS this tag says that no more segments will come, so it is written only for VOD; without
  // it a player goes on reloading the playlist.
  if (p.isVod) m += "#EXT-X-ENDLIST\r\n";
  return m;
}

}  // namespace

// Makes the master text if there is none yet, then adds a group with one media text for each
// track. The group joins the cache only once all its texts exist, so a failure part way frees it
// and the list holds no incomplete group.
void RPDPlaylist::generateM3u8(unsigned char brand, char* name) {
  if (tracks.empty() || inits.empty()) {
    QZ_LOG_LEVEL_ERR(1, "m3u8 tracks size:%u, init size:%u\n", tracks.count, inits.count);
    return;
  }
  if (m3u8 == nullptr) {
    m3u8 = rpd_new_record<DrmM3u8Cache>();
    if (m3u8 == nullptr) return;
  }
  // The master text depends on neither brand nor name, so one that is already there is kept when
  // these differ between calls.
  if (m3u8->masterText == nullptr) {
    build_master(*this, *m3u8);
    if (m3u8->masterText == nullptr) return;
  }
  RPDInit* first = inits.front();
  if (first == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "gen drm m3u8, init is none");
    return;
  }
  // Checked before old groups are dropped, so a playlist whose first init has no segments keeps
  // the groups it has.
  if (first->segments.empty()) {
    QZ_LOG_LEVEL_ERR(1, "gen drm m3u8, segment in first init is none");
    return;
  }
  // Room is made before the new group is built: with five groups the oldest goes, and if a later
  // step fails four remain.
  while (static_cast<uint32_t>(m3u8->groups.count) >= kGenerations) {
    DrmMediaM3u8Group* old = m3u8->groups.pop_front();
    free_drm_media_group(old);
  }
  DrmMediaM3u8Group* group = rpd_new_record<DrmMediaM3u8Group>();
  if (group == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "out of pool memory, alloc drm media m3u8 group");
    return;
  }
  for (RPDTrack* t = tracks.front(); t != nullptr; t = tracks.next(t)) {
    DrmMediaM3u8* media = rpd_new_record<DrmMediaM3u8>();
    if (media == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "out of pool memory, alloc drm media m3u8");
      free_drm_media_group(group);
      return;
    }
    media->trackId = t->id;
    media->text = heap_text(media_text(*this, *t, brand, name), media->len);
    if (media->text == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "out of pool memory, alloc drm media m3u8 data");
      // This record has not joined the group yet, so freeing the group would not reach it; it is
      // destroyed and freed by hand.
      media->~DrmMediaM3u8();
      free_ex(media);
      free_drm_media_group(group);
      return;
    }
    group->medias.push_back(media);
  }
  m3u8->groups.push_back(group);
}

void PlainRPDPlaylist::generateM3u8(unsigned char, char*) {
  // The old text goes first, so a pointer to hlsText taken earlier ends with this call. If the new
  // copy fails, hlsText is null and hlsLen 0.
  free_ex(hlsText);
  hlsText = nullptr;
  hlsLen = 0;
  std::string m;
  appendf(m, "#EXTM3U\r\n#EXT-X-VERSION:%d\r\n#EXT-X-TARGETDURATION:%d\r\n#EXT-X-MEDIA-SEQUENCE:%u\r\n", version,
          targetDuration, sequence);
  for (RPDSegment* s = segments.front(); s != nullptr; s = segments.next(s)) {
    const RPDInf* rec = s->infs.front();
    // One entry per segment: each is one block, played once.
    if (rec == nullptr) continue;
    // uriLine also refuses null, so the %s below gets a real text.
    if (!player_text::uriLine(s->uri)) {
      QZ_LOG_LEVEL_ERR(1, "plain rpd, gen m3u8, segment:%u uri refused", s->tsIdx);
      continue;
    }
    if (s->x) m += "#EXT-X-DISCONTINUITY\r\n";
    appendf(m, "#EXTINF:%0.3f\r\n%s\r\n", rec->duration, s->uri);
  }
  if (isVod) m += "#EXT-X-ENDLIST";
  hlsText = heap_text(m, hlsLen);
  if (hlsText == nullptr) QZ_LOG_LEVEL_ERR(1, "plain rpd, gen m3u8, out of memory");
}
