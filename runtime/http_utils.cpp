/*
 * Recognises header names, extensions and status codes through constant tables, and finds the
 * parts of HTTP heads, URLs and chunked bodies as offsets into the caller's buffer. Table names
 * are hashed at compile time; at run time headHashV hashes a received name the same way, and
 * length and hash are compared before the text. searchHeadParam and searchContentOffset step
 * through a head with searchNextLine, while parseHttpHeads walks the block itself and fills
 * HeadItem records. Apart from the once flag of the table check, no state is kept between calls,
 * so a scan of data that has grown starts again from the pointer given.
 */
#include "runtime/http_utils.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <strings.h>

#include "runtime/log.h"

namespace {

// Covers ASCII only, whatever the locale, and is constexpr so that hash_text can fold the table
// names at compile time.
constexpr char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The hash of headHashV over a whole NUL-terminated text; the tables hash their names
// at compile time with it.
constexpr uint32_t hash_text(const char* s) {
  // Must stay step for step the same as the loop in headHashV, or table names would no longer
  // match. The sum wraps modulo 2^32. For "Ab" it is 97 * 33 + 98 = 3299, the same as for "ab".
  uint32_t h = 0;
  for (; *s; ++s) h = h * 33u + static_cast<uint8_t>(fold(*s));
  return h;
}
constexpr uint8_t text_len(const char* s) {
  // Eight bits hold the length, so a table name must stay below 256 characters; one above
  // kMaxHashedName could not be matched anyway, since headHashV refuses to hash it.
  uint8_t n = 0;
  while (s[n]) ++n;
  return n;
}

struct HeadEntry {
  uint8_t type;
  uint8_t len;
  uint32_t hash;
  const char* name;
};
#define QZ_HEAD(type, name) {type, text_len(name), hash_text(name), name}
constexpr HeadEntry kHeadTable[] = {
    QZ_HEAD(kHttpHeadConnection, "Connection"),
    QZ_HEAD(kHttpHeadDate, "Date"),
    QZ_HEAD(kHttpHeadUserAgent, "User-Agent"),
    QZ_HEAD(kHttpHeadAccept, "Accept"),
    QZ_HEAD(kHttpHeadAcceptLanguage, "Accept-Language"),
    QZ_HEAD(kHttpHeadAcceptEncoding, "Accept-Encoding"),
    QZ_HEAD(kHttpHeadHost, "Host"),
    QZ_HEAD(kHttpHeadRange, "Range"),
    QZ_HEAD(kHttpHeadServer, "Server"),
    QZ_HEAD(kHttpHeadContentType, "Content-Type"),
    QZ_HEAD(kHttpHeadContentLength, "Content-Length"),
    QZ_HEAD(kHttpHeadContentRange, "Content-Range"),
    QZ_HEAD(kHttpHeadContentEncoding, "Content-Encoding"),
    QZ_HEAD(kHttpHeadLastModified, "Last-Modified"),
    QZ_HEAD(kHttpHeadTransferEncoding, "Transfer-Encoding"),
    QZ_HEAD(kHttpHeadAcceptRanges, "Accept-Ranges"),
    QZ_HEAD(kHttpHeadRedirect, "Redirect"),
    QZ_HEAD(kHttpHeadRedirectMatch, "RedirectMatch"),
    QZ_HEAD(kHttpHeadLocation, "Location"),
};
#undef QZ_HEAD

struct ContentTypeEntry {
  uint16_t code;
  uint8_t len;
  uint32_t hash;
  const char* ext;
  const char* type;
};
#define QZ_EXT(code, ext, type) {code, text_len(ext), hash_text(ext), ext, type}
// No code here may equal kUnknownExtension (255), which tells the caller of a miss.
constexpr ContentTypeEntry kContentTypeTable[] = {
    QZ_EXT(1, ".ts", "video/mp2t"),
    QZ_EXT(2, ".m3u8", "audio/x-mpegurl"),
    QZ_EXT(3, ".m4s", "application/octet-stream"),
    QZ_EXT(4, ".mpd", "application/dash+xml"),
    QZ_EXT(5, ".mp4", "video/mp4"),
    QZ_EXT(6, ".rpp", "application/octet-stream"),
    QZ_EXT(30, ".txt", "text/plain"),
    QZ_EXT(60, ".jpeg", "image/jpeg"),
};
#undef QZ_EXT

struct StatusEntry {
  uint32_t code;
  const char* reason;
};
// Must ascend by code: httpd_ReasonFromCode searches by bisection and could miss an entry that is
// out of place.
constexpr StatusEntry kStatusTable[] = {
    {200, "OK"},
    {204, "No content"},
    {206, "Partial content"},
    {301, "Moved permanently"},
    {400, "Bad request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not found"},
    {405, "Method not allowed"},
    {408, "Request time-out"},
    {454, "Session not found"},
    {455, "Method not valid in this State"},
    {456, "Header field not valid for resource"},
    {457, "Invalid range"},
    {459, "Aggregate operation not allowed"},
    {460, "Non-aggregate operation not allowed"},
    {461, "Unsupported transport"},
    {500, "Internal server error"},
    {501, "Not implemented"},
    {503, "Service unavailable"},
    {505, "Protocol version not supported"},
    {551, "Option not supported"},
};

constexpr const char* kGenericReason[] = {"Continue", "OK", "Found", "Client error", "Server error"};

std::once_flag g_setup_once;

// Reads n characters of both texts without looking for a NUL, so the lengths must have been
// matched first, as find_head does.
bool same_folded(const char* a, const char* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

const HeadEntry* find_head(uint32_t hash, uint32_t len, const char* name) {
  for (const HeadEntry& e : kHeadTable)
    if (e.len == len && e.hash == hash && same_folded(e.name, name, len)) return &e;
  return nullptr;
}

// Only logs, and stops in each table at the first entry smaller than the one before it; the tables
// stay in use either way. Equal neighbours pass.
void check_tables() {
  for (size_t i = 1; i < std::size(kStatusTable); ++i) {
    if (kStatusTable[i].code < kStatusTable[i - 1].code) {
      QZ_LOG_LEVEL_ERR(1, "sort fail!http_status,%u,%s", static_cast<unsigned>(i), kStatusTable[i].reason);
      break;
    }
  }
  for (size_t i = 1; i < std::size(kHeadTable); ++i) {
    if (kHeadTable[i].type < kHeadTable[i - 1].type) {
      QZ_LOG_LEVEL_ERR(1, "sort fail!http_head_flag,%u,%s", static_cast<unsigned>(i), kHeadTable[i].name);
      break;
    }
  }
  for (size_t i = 1; i < std::size(kContentTypeTable); ++i) {
    if (kContentTypeTable[i].code < kContentTypeTable[i - 1].code) {
      QZ_LOG_LEVEL_ERR(1, "sort fail!content type,%u,%s", static_cast<unsigned>(i), kContentTypeTable[i].ext);
      break;
    }
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void CHttpUtils::initializeHttpUtils() { std::call_once(g_setup_once, check_tables); }

uint32_t CHttpUtils::headHashV(const char* text, uint32_t& len, const char*& end, bool lettersOnly) {
  const uint32_t most = len == 0 ? 255u : len;
  uint32_t h = 0;
  uint32_t n = 0;
  while (n < most && text[n] != '\0') {
    const char c = text[n];
    if (lettersOnly && !is_letter(c) && c != '-') break;
    // The stop test comes before this one, so a name of exactly 64 letters followed by ':' is
    // still hashed; only a 65th accepted character makes it fail.
    if (n == kMaxHashedName) {
      len = 0;
      end = text + n;
      return 0;
    }
    // The cast keeps bytes of 128 and above from being sign-extended where char is signed.
    h = h * 33u + static_cast<uint8_t>(fold(c));
    ++n;
  }
  len = n;
  end = text + n;
  return h;
}

uint8_t CHttpUtils::headStrToType(const char* name, uint32_t len) {
  if (name == nullptr) return 0;
  if (len == 0) {
    while (name[len] != '\0' && name[len] != ' ' && name[len] != ':') ++len;
    // An empty name has to stop here, because headHashV would take length 0 as 255 and read on.
    if (len == 0) return 0;
  }
  const char* end = nullptr;
  const uint32_t h = headHashV(name, len, end, true);
  if (len == 0) return 0;
  const HeadEntry* e = find_head(h, len, name);
  return e ? e->type : 0;
}

const char* CHttpUtils::extNameTocontentType(const char* ext, uint16_t& code) {
  code = kUnknownExtension;
  if (ext == nullptr) return "*/*";
  uint32_t len = 0;
  const char* end = nullptr;
  const uint32_t h = headHashV(ext, len, end, false);
  if (*end != '\0') return "*/*";  // longer than any extension of the table
  for (const ContentTypeEntry& e : kContentTypeTable) {
    if (e.len == len && e.hash == h && std::memcmp(e.ext, ext, len) == 0) {
      code = e.code;
      return e.type;
    }
  }
  return "*/*";
}

const char* CHttpUtils::httpd_ReasonFromCode(uint32_t code) {
  const StatusEntry* first = std::begin(kStatusTable);
  const StatusEntry* last = std::end(kStatusTable);
  // Gives the first entry not below the code, which may be another code or the end, hence both
  // tests after it. 302 lands on the entry for 400 and so goes on to the generic reasons.
  const StatusEntry* e = std::lower_bound(first, last, code, [](const StatusEntry& s, uint32_t c) { return s.code < c; });
  if (e != last && e->code == code) return e->reason;
  // Codes outside 100..599 get the nearest generic reason.
  const uint32_t hundred = std::min<uint32_t>(std::max<uint32_t>(code / 100, 1), 5);
  // 302 gives 3 and "Found"; 0 is raised to 1 and gives "Continue", 700 is lowered to 5 and gives
  // "Server error".
  return kGenericReason[hundred - 1];
}

uint32_t CHttpUtils::searchHttpResponseHead(const char* data, uint32_t len, uint16_t& status, const char** after) {
  status = 0;
  if (after) *after = nullptr;
  if (data == nullptr || len < 6) return len;
  uint32_t start = len;
  // Bytes before the status line are skipped, but only the first "HTTP/" is tried: if what follows
  // it is malformed, the call fails without looking further.
  for (uint32_t i = 0; i + 6 <= len; ++i) {
    if (std::memcmp(data + i, "HTTP/", 5) == 0) {
      start = i;
      break;
    }
  }
  if (start == len) return len;
  uint32_t p = start + 5;
  const uint32_t version = p;
  while (p < len && (is_digit(data[p]) || data[p] == '.')) ++p;
  if (p == version || p >= len || data[p] != ' ') return len;
  while (p < len && data[p] == ' ') ++p;
  // Exactly three digits, then a blank and a reason, or the CRLF directly (a missing reason
  // phrase is accepted: servers send it).
  if (p + 3 >= len || !is_digit(data[p]) || !is_digit(data[p + 1]) || !is_digit(data[p + 2])) return len;
  const uint16_t code =
      static_cast<uint16_t>((data[p] - '0') * 100 + (data[p + 1] - '0') * 10 + (data[p + 2] - '0'));
  // The test above left p + 3 below len, so the character after the code can be read.
  p += 3;
  if (data[p] != ' ' && data[p] != '\r') return len;
  // Stops one short of len so that the byte after a CR can be read; a line whose CRLF has not
  // arrived fails like a malformed one. In "HTTP/1.1 200 OK" with its CRLF the code is at 9, the
  // CR at 15, and `after` becomes data + 17.
  for (; p + 1 < len; ++p) {
    if (data[p] == '\n') return len;  // a bare LF inside the status line
    if (data[p] == '\r') {
      if (data[p + 1] != '\n') return len;
      // Code 000 is refused because status 0 is the sign of failure.
      if (code == 0) return len;
      status = code;
      if (after) *after = data + p + 2;
      return start;
    }
  }
  return len;
}

uint32_t CHttpUtils::searchHttpRequestHead(const char* text, uint32_t len, HeadItem& item) {
  std::memset(&item, 0, sizeof(item));
  if (text == nullptr) return 0;
  // Up to five blank-separated tokens, ending at the CR of the line.
  uint32_t tok_start[5] = {};
  uint32_t tok_len[5] = {};
  uint32_t tokens = 0;
  uint32_t p = 0;
  // Each round skips blanks, then either ends at the CR or takes one token. A sixth token, a bare
  // LF, a NUL or data that ends before the CR gives 0.
  for (;;) {
    while (p < len && text[p] == ' ') ++p;
    if (p >= len || text[p] == '\0') return 0;
    if (text[p] == '\r') break;
    if (tokens == 5) return 0;
    const uint32_t s = p;
    while (p < len && text[p] != ' ' && text[p] != '\r' && text[p] != '\0') {
      if (text[p] == '\n') return 0;
      ++p;
    }
    tok_start[tokens] = s;
    tok_len[tokens] = p - s;
    ++tokens;
  }
  // Method, path and version must be there; a fourth or fifth token is tolerated and ignored. p is
  // at the CR here.
  if (tokens < 3 || p + 1 >= len || text[p + 1] != '\n') return 0;
  const char* m = text + tok_start[0];
  uint8_t method = 0;
  if (tok_len[0] == 3 && std::memcmp(m, "GET", 3) == 0) method = 1;
  else if (tok_len[0] == 3 && std::memcmp(m, "PUT", 3) == 0) method = 4;
  else if (tok_len[0] == 4 && std::memcmp(m, "POST", 4) == 0) method = 2;
  else if (tok_len[0] == 6 && std::memcmp(m, "DELETE", 6) == 0) method = 2;
  if (method == 0) return 0;
  if (text[tok_start[1]] != '/') return 0;
  if (tok_len[2] < 5 || std::memcmp(text + tok_start[2], "HTTP/", 5) != 0) return 0;
  // The casts below would cut larger values, so they are refused. tok_start[1] needs no test of
  // its own, as it lies before tok_start[2].
  if (tok_start[2] > 0xFFFF || tok_len[2] > 0xFF || tok_len[1] > 0xFFFF || p + 2 > 0xFFFF) return 0;
  item.type = method;
  item.offset = static_cast<uint16_t>(tok_start[2]);
  item.name_len = static_cast<uint8_t>(tok_len[2]);
  item.value_offset = static_cast<uint16_t>(tok_start[1]);
  item.value_len = static_cast<uint16_t>(tok_len[1]);
  // For "GET /a HTTP/1.1" the path is at 4 with length 2, the version at 7 with length 8, and the
  // result is 15 + 2 = 17.
  return p + 2;
}

uint32_t CHttpUtils::parseHttpHeads(const char* text, uint32_t len, HeadItem* items, uint32_t& count,
                                    const char*& end) {
  const uint32_t capacity = count;
  uint32_t filled = 0;
  // Stays 0 on failure unless the array was filled, so entries already written do not count then.
  count = 0;
  end = text;
  if (text == nullptr) return 0;
  // Offsets are 16-bit: a longer block is never complete.
  len = std::min<uint32_t>(len, 0xFFFF);
  uint32_t p = 0;
  for (;;) {
    const uint32_t line = p;
    end = text + line;
    while (p < len && is_blank(text[p])) ++p;
    if (p >= len || text[p] == '\0') return 0;
    if (text[p] == '\r') {
      if (p + 1 >= len || text[p + 1] != '\n') return 0;
      count = filled;
      end = text + p + 2;
      return p + 2;
    }
    // p is below len here, so the limit is at least 1; 0 would mean 255 to headHashV and let it
    // read past the data.
    uint32_t name_len = std::min<uint32_t>(255, len - p);
    const char* name_end = nullptr;
    const uint32_t h = headHashV(text + p, name_len, name_end, true);
    // Either the line starts with something other than a letter or '-', or its name is over 64
    // characters. The whole block is refused then, not just the line.
    if (name_len == 0) return 0;
    const uint32_t name_at = p;
    p += name_len;
    // Only "name:" is a header of the table; "name :" is not read as one.
    const HeadEntry* e = (p < len && text[p] == ':') ? find_head(h, name_len, text + name_at) : nullptr;
    uint32_t value = p;
    if (e) {
      value = p + 1;
      while (value < len && is_blank(text[value])) ++value;
    }
    // To the line's CRLF; a NUL or a bare LF first makes the block unusable.
    while (p < len && text[p] != '\r') {
      if (text[p] == '\0' || text[p] == '\n') return 0;
      ++p;
    }
    if (p + 1 >= len) return 0;
    if (text[p + 1] != '\n') return 0;
    if (e) {
      if (filled >= capacity) return 0;
      HeadItem& it = items[filled];
      it.offset = static_cast<uint16_t>(name_at);
      it.type = e->type;
      it.name_len = static_cast<uint8_t>(name_len);
      if (value > p) value = p;
      it.value_offset = static_cast<uint16_t>(value);
      // For "Host: a" the name is at 0 with length 4, the value at 6 and the CR at 7, so the
      // length is 1. Blanks before the CR stay part of the value.
      it.value_len = static_cast<uint16_t>(p - value);
      ++filled;
      // A full array ends the scan even if only the empty line is left, so the capacity must
      // exceed the number of recognised headers by at least one. `end` stays at the start of the
      // line just stored.
      if (filled == capacity) {
        count = filled;
        return 0;
      }
    }
    p += 2;
  }
}

uint32_t CHttpUtils::scanEmptyLine(const char* text, uint32_t len, uint32_t* pairs) {
  // A lone CR at the end of the data is not counted. Two CRLF pairs before "GET" give 4 bytes and
  // 2 pairs.
  uint32_t n = 0;
  if (text)
    while (n + 1 < len && text[n] == '\r' && text[n + 1] == '\n') n += 2;
  if (pairs) *pairs = n / 2;
  return n;
}

uint32_t CHttpUtils::scanUrlOffsets(const char* url, URL_OFFSET& off) {
  std::memset(&off, 0, sizeof(off));
  if (url == nullptr) return 0;
  auto ends = [](char c) { return c == '\0' || c == '\r' || c == '\n'; };
  uint32_t p = 0;
  while (url[p] == ' ') ++p;
  const uint32_t scheme = p;
  // A '.' or '/' before any ':' means there is no scheme, so the ':' in "a.com:80" is left for the
  // port.
  uint32_t q = p;
  while (!ends(url[q]) && url[q] != ':' && url[q] != '.' && url[q] != '/') ++q;
  uint32_t host = scheme;
  if (url[q] == ':') {
    // The second character is read only when the first is '/', so the test cannot run past the
    // NUL.
    if (url[q + 1] != '/' || url[q + 2] != '/') return 0;
    host = q + 3;
  }
  p = host;
  // 0 can stand for a missing port, query or fragment because a real one follows its mark and so
  // starts at 1 or later.
  uint32_t port = 0;
  while (!ends(url[p]) && url[p] != ':' && url[p] != '/' && url[p] != '?' && url[p] != '#') ++p;
  if (url[p] == ':') {
    port = ++p;
    while (!ends(url[p]) && url[p] != '/' && url[p] != '?' && url[p] != '#') ++p;
  }
  const uint32_t path = p;
  uint32_t file = path + 1;
  while (!ends(url[p]) && url[p] != '?' && url[p] != '#') {
    if (url[p] == '/') file = p + 1;
    ++p;
  }
  uint32_t query = 0;
  if (url[p] == '?') {
    query = ++p;
    while (!ends(url[p]) && url[p] != '#') ++p;
  }
  uint32_t fragment = 0;
  if (url[p] == '#') {
    fragment = ++p;
    while (!ends(url[p])) ++p;
  }
  // `file` may be path + 1, and this limit keeps that within 16 bits too. `off` is still all zero
  // on failure.
  if (p > 0xFFFE) return 0;
  off.scheme = static_cast<uint16_t>(scheme);
  off.host = static_cast<uint16_t>(host);
  off.port = static_cast<uint16_t>(port);
  off.path = static_cast<uint16_t>(path);
  off.file = static_cast<uint16_t>(file);
  off.query = static_cast<uint16_t>(query);
  off.fragment = static_cast<uint16_t>(fragment);
  return p;
}

uint32_t CHttpUtils::searchNextLine(const char* text, uint32_t n) {
  if (text == nullptr) return n + 1;
  for (uint32_t i = 0; i < n; ++i) {
    if (text[i] == '\0') return n + 1;
    // A CR in the last byte counts as no line end. Callers detect that case by a result above n,
    // which no real line length can reach.
    if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') return i + 2;
  }
  return n + 1;
}

const char* CHttpUtils::searchHeadParam(const char* text, uint32_t len, const char* name) {
  if (text == nullptr || name == nullptr) return nullptr;
  const uint32_t name_len = static_cast<uint32_t>(std::strlen(name));
  uint32_t p = 0;
  while (p < len) {
    // Tested before the line end is looked for, so a last line without CRLF is still found. Only a
    // prefix is compared: pass the ':' too if longer header names must not match.
    if (len - p >= name_len && strncasecmp(text + p, name, name_len) == 0) return text + p;
    const uint32_t n = searchNextLine(text + p, len - p);
    if (n > len - p || n < 3) return nullptr;
    p += n;
  }
  return nullptr;
}

uint32_t CHttpUtils::searchContentOffset(const char* text, uint32_t len, uint32_t& contentLength, uint8_t& close,
                                         uint32_t& headLen) {
  // `close` is not reset here, only set to 1 further down, so its starting value comes from the
  // caller.
  contentLength = kContentLengthNone;
  headLen = 0;
  if (text == nullptr) return 0;
  auto starts = [&](uint32_t at, uint32_t line, const char* word) {
    const uint32_t w = static_cast<uint32_t>(std::strlen(word));
    return line >= w && strncasecmp(text + at, word, w) == 0;
  };
  uint32_t p = 0;
  while (p < len) {
    const uint32_t n = searchNextLine(text + p, len - p);
    if (n > len - p) break;
    if (n == 2) {
      headLen = p + 2;
      return headLen;
    }
    if (starts(p, n, "Content-Length:")) {
      uint32_t q = p + 15;
      while (q < p + n && is_blank(text[q])) ++q;
      uint64_t v = 0;
      bool digits = false;
      // Testing v before each digit ends the loop as soon as it is too large, far below the 64-bit
      // limit. "4294967296" stops at its last digit and is refused below; 4294967293 is the
      // largest value taken, as the next two are the markers.
      while (q < p + n && is_digit(text[q]) && v <= 0xFFFFFFFDull) {
        v = v * 10 + static_cast<uint32_t>(text[q] - '0');
        digits = true;
        ++q;
      }
      // Chunked coding wins; a value beyond 32 bits is not taken.
      if (digits && v < kContentLengthChunked && contentLength != kContentLengthChunked)
        contentLength = static_cast<uint32_t>(v);
    } else if (starts(p, n, "Transfer-Encoding: chunked")) {
      // Replaces a length seen earlier, and the test above keeps a later one out, so the order of
      // the two headers does not matter.
      contentLength = kContentLengthChunked;
    } else if (starts(p, n, "Connection: close")) {
      close = 1;
    }
    p += n;
  }
  headLen = p;
  return 0;
}

uint32_t CHttpUtils::scanChunckedLinks(const char* data, uint32_t len, uint32_t& total, int32_t& state) {
  // Read it together with the result: with 0 bytes walked, 0 means that no chunk was complete and
  // 1 that the size line was cut off; with more, they are the size of the last chunk.
  state = 0;
  if (data == nullptr) return 0;
  uint32_t p = 0;
  bool first = true;
  while (p < len) {
    uint32_t q = p;
    uint64_t size = 0;
    while (q < len && ((data[q] >= '0' && data[q] <= '9') || (fold(data[q]) >= 'a' && fold(data[q]) <= 'f'))) {
      const char c = fold(data[q]);
      size = size * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      // Tested after each digit, so size fits 32 bits before the next multiplication and cannot
      // overflow its 64.
      if (size > 0xFFFFFFFFull) {
        state = -1;
        return p;
      }
      ++q;
    }
    if (q + 1 >= len) {
      if (first) state = 1;
      return p;
    }
    if (q == p || data[q] != '\r' || data[q + 1] != '\n') {
      state = -1;
      return p;
    }
    // Summed in 64 bits, because a size near 2^32 would wrap in 32 and slip under the test against
    // len.
    const uint64_t end = static_cast<uint64_t>(q) + 2 + size + 2;
    if (end > len) return p;  // the chunk is not all there yet
    if (data[end - 2] != '\r' || data[end - 1] != '\n') {
      state = -1;
      return p;
    }
    total += static_cast<uint32_t>(size);
    // Capped so that a huge size cannot turn negative and look like the error -1.
    state = static_cast<int32_t>(std::min<uint64_t>(size, 0x7FFFFFFF));
    p = static_cast<uint32_t>(end);
    first = false;
    if (size == 0) break;
  }
  // For a 5-byte chunk "hello" and the closing chunk, the ends are 1 + 2 + 5 + 2 = 10 and 11 + 2 +
  // 0 + 2 = 15: the result is 15, total grows by 5 and state is 0.
  return p;
}
