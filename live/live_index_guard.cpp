#include "live/live_index_guard.h"

#include <algorithm>
#include <cstring>

#include "delivery/index_lines.h"
#include "delivery/playlist.h"
#include "delivery/rpd_playlist.h"
#include "runtime/alloc.h"
#include "runtime/byte_order.h"
#include "runtime/p2p_utils.h"
#include "runtime/zlib_utils.h"

namespace {

constexpr const char kUriAttr[] = "URI=";

bool control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// The text cut into lines at line feeds, each without its CR LF. A bare CR or any other
// control character inside a line is kept, for the checks to refuse: some players end a
// line there.
template <typename Fn>
bool each_line(const char* text, size_t len, Fn fn) {
  const char* p = text;
  const char* stop = text + len;
  while (p < stop) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(stop - p)));
    const char* e = nl != nullptr ? nl : stop;
    const char* next = nl != nullptr ? nl + 1 : stop;
    if (e > p && e[-1] == '\r') --e;
    const char* b = p;
    while (b < e && (*b == ' ' || *b == '\t')) ++b;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t')) --e;
    if (b < e && !fn(b, e)) return false;
    p = next;
  }
  return true;
}

bool has_control(const char* b, const char* e) { return std::find_if(b, e, control) != e; }

const char* find(const char* b, const char* e, const char* what) {
  const size_t n = std::strlen(what);
  const char* at = std::search(b, e, what, what + n);
  return at;
}

// Calls fn(value begin, value end) for each quoted URI attribute of a tag line; false when
// a URI attribute is not a closed quoted string.
template <typename Fn>
bool each_uri(const char* b, const char* e, Fn fn) {
  const size_t n = std::strlen(kUriAttr);
  for (const char* at = find(b, e, kUriAttr); at != e; at = find(at + n, e, kUriAttr)) {
    const char* v = at + n;
    if (v >= e || *v != '"') return false;
    const char* close = static_cast<const char*>(std::memchr(v + 1, '"', size_t(e - v - 1)));
    if (close == nullptr) return false;
    if (!fn(v + 1, close)) return false;
  }
  return true;
}

}  // namespace

std::string CLiveIndexGuard::unmask(const uint8_t* payload, uint32_t len) {
  if (payload == nullptr || len < 4) return std::string();
  std::string text(reinterpret_cast<const char*>(payload) + 4, len - 4);
  P2PUtils::randDatOrd(qz::load_be32(payload), &text[0], static_cast<uint32_t>(text.size()));
  return text;
}

bool CLiveIndexGuard::localUri(const char* b, const char* e) {
  if (b >= e || *b == '/' || *b == '#' || *b == '\\' || has_control(b, e)) return false;
  // A scheme (letters up to a ':' before any '/', '?' or '#') names another place.
  const char* first = std::find_if(b, e, [](char c) { return c == '/' || c == '?' || c == '#'; });
  if (std::find(b, first, ':') != first) return false;
  if (std::find(b, e, '\\') != e) return false;
  const char* stop = std::find_if(b, e, [](char c) { return c == '?' || c == '#'; });
  // Dot segments climb out of the channel's folder.
  for (const char* s = b;;) {
    const char* segEnd = std::find(s, stop, '/');
    const size_t n = size_t(segEnd - s);
    if ((n == 1 && s[0] == '.') || (n == 2 && s[0] == '.' && s[1] == '.')) return false;
    if (segEnd == stop || *segEnd != '/') break;
    s = segEnd + 1;
  }
  return true;
}

bool CLiveIndexGuard::servedName(const char* b, const char* e) {
  if (!localUri(b, e)) return false;
  const char* path_end = std::find_if(b, e, [](char c) { return c == '?' || c == '#'; });
  // An index name is not a segment, whatever number it carries.
  if (find(b, path_end, ".m3u") != path_end) return false;
  return Playlist::get_ts_idx_from_uri(b, e) != 0;
}

bool CLiveIndexGuard::trusted(const std::string& uri) const {
  return std::find(uris_.begin(), uris_.end(), uri) != uris_.end();
}

void CLiveIndexGuard::learn(const char* text, size_t len) {
  if (text == nullptr) return;
  each_line(text, len, [this](const char* b, const char* e) {
    if (*b != '#') return true;
    each_uri(b, e, [this](const char* vb, const char* ve) {
      if (size_t(ve - vb) > kMaxUriLen) return true;
      std::string uri(vb, ve);
      if (trusted(uri)) return true;
      if (uris_.size() == kMaxUris) uris_.pop_front();
      uris_.push_back(std::move(uri));
      return true;
    });
    return true;
  });
}

bool CLiveIndexGuard::admits(const char* text, size_t len) const {
  if (text == nullptr || len == 0) return false;
  if (std::memchr(text, '\0', len) != nullptr) return false;
  return each_line(text, len, [this](const char* b, const char* e) {
    if (has_control(b, e)) return false;
    if (*b != '#') return servedName(b, e);
    // A tag: its URIs as a trusted text gave them, and no other address hidden in it.
    std::string rest(b, e);
    const bool uris = each_uri(b, e, [&](const char* vb, const char* ve) {
      if (!trusted(std::string(vb, ve))) return false;
      const size_t at = rest.find(std::string(vb, ve));
      if (at != std::string::npos) rest.erase(at, size_t(ve - vb));
      return true;
    });
    return uris && rest.find("//") == std::string::npos;
  });
}

bool CLiveIndexGuard::rpdAdmits(const char* body, size_t len) {
  if (body == nullptr || len == 0 || len > 0xFFFFFFFFu) return false;
  uint32_t outLen = 0;
  char* text = ZlibUtils::uncompress(reinterpret_cast<const uint8_t*>(body), uint32_t(len), outLen);
  if (text == nullptr) return false;
  RPDPlaylist playlist(RPDPlaylistBase::kKindDrm);
  const bool parsed = playlist.parse(text, int(outLen)) == 1;
  free_ex(text);
  if (!parsed) return false;
  auto local = [](const char* uri, uint32_t n) { return uri == nullptr || n == 0 || localUri(uri, uri + n); };
  for (RPDInit* i = playlist.inits.front(); i != nullptr; i = playlist.inits.next(i)) {
    if (!local(i->uri, i->uri != nullptr ? uint32_t(std::strlen(i->uri)) : 0)) return false;
    for (RPDSegment* s = i->segments.front(); s != nullptr; s = i->segments.next(s))
      if (!local(s->uri, s->uri != nullptr ? uint32_t(std::strlen(s->uri)) : 0)) return false;
  }
  return true;
}
