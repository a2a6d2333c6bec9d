// The rules a live index text from a common peer must keep before it reaches the player or
// other peers: every segment line names a segment the engine serves itself (a relative name
// with a segment number), and every URI a tag carries (key, map and the like) is one the
// CDN or a server peer gave in a text of its own. Owned by the live peer notify; reactor
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

class CLiveIndexGuard {
 public:
  static constexpr size_t kMaxUris = 32;     // URIs remembered from trusted texts
  static constexpr size_t kMaxUriLen = 1024;

  // Remembers the tag URIs of an HLS text the CDN or a server peer gave.
  void learn(const char* text, size_t len);
  // True when a common peer's HLS text keeps the rules above.
  bool admits(const char* text, size_t len) const;
  // True when a common peer's compressed RPD body names only what the local server
  // answers for (its inits' and segments' names).
  static bool rpdAdmits(const char* body, size_t len);
  // The HLS text of a live index payload (a 4-byte key word, then the masked text).
  static std::string unmask(const uint8_t* payload, uint32_t len);
  // A segment line the engine serves itself: relative (no scheme, no host, no root path),
  // no control character, no dot segments, and a segment number in the name.
  static bool servedName(const char* begin, const char* end);
  // A URI the local server answers for: relative in the same sense, any name.
  static bool localUri(const char* begin, const char* end);
  void clear() { uris_.clear(); }
  size_t known() const { return uris_.size(); }

 private:
  bool trusted(const std::string& uri) const;
  std::deque<std::string> uris_;
};
