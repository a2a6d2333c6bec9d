/*
 * Turns the bytes a client has sent into a parsed request head and splits a request path into its
 * parts. ThinHttpInput holds the bytes: the caller reads into bytes + len, reports the count with
 * received, calls next, and consumes the head when done with it. Parsing starts from the first
 * byte on each call and keeps no state in between, so a head split over several reads needs no
 * special handling. The path offset counts from the start of the buffer and holds until consume
 * moves the bytes.
 */
#include "delivery/thin_http_request.h"

#include <strings.h>

#include <cstring>
#include <limits>

#include "runtime/http_utils.h"
#include "runtime/string_utils.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number (or hexadecimal after "0x") at text[p..n); false without digits or
// when it does not fit 64 bits.
bool read_number(const char* text, uint32_t n, uint32_t& p, uint64_t& value) {
  int base = 10;
  if (p + 1 < n && text[p] == '0' && (text[p + 1] == 'x' || text[p + 1] == 'X')) {
    base = 16;
    p += 2;
  }
  // Taken after any prefix, so a bare "0x" counts as no digits and fails.
  uint32_t start = p;
  value = 0;
  while (p < n) {
    const char c = text[p];
    unsigned d;
    if (is_digit(c))
      d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      break;
    // Tested before multiplying, since the product would wrap. In base 10, 1844674407370955161 may
    // still take a 5, which gives the largest 64-bit value, but not a 6.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / static_cast<unsigned>(base)) return false;
    value = value * static_cast<unsigned>(base) + d;
    ++p;
  }
  return p > start;
}

void skip_blanks(const char* text, uint32_t n, uint32_t& p) {
  while (p < n && (text[p] == ' ' || text[p] == '\t')) ++p;
}

// "bytes=a-b", "bytes=a-", "bytes=-n" (or a blank in place of '='); the first range of a list.
void read_range(const char* v, uint32_t n, ThinHttpRequest& out) {
  // Set before anything is checked, so a first range that turns out bad still keeps a later Range
  // header from being read.
  out.rangeMode = 1;
  uint32_t p = 5;  // after "bytes"
  if (p >= n || (v[p] != '=' && v[p] != ' ')) {
    out.rangeBad = 1;
    return;
  }
  ++p;
  skip_blanks(v, n, p);
  if (p < n && v[p] == '-') {
    // "bytes=-500" ends here with mode 2 and rangeFirst 500.
    out.rangeMode = 2;
    ++p;
    if (!read_number(v, n, p, out.rangeFirst)) out.rangeBad = 1;
    return;
  }
  if (!read_number(v, n, p, out.rangeFirst)) {
    out.rangeBad = 1;
    return;
  }
  skip_blanks(v, n, p);
  if (p >= n || v[p] != '-') {
    out.rangeBad = 1;
    return;
  }
  ++p;
  skip_blanks(v, n, p);
  // Only a digit makes a closed range: "bytes=0-99,200-299" yields 0 and 99 and the rest is not
  // looked at, while "bytes=100-" leaves rangeHasLast at 0.
  if (p < n && is_digit(v[p])) {
    if (!read_number(v, n, p, out.rangeLast)) {
      out.rangeBad = 1;
      return;
    }
    out.rangeHasLast = 1;
  }
}

}  // namespace

int parseThinHttpRequest(const char* text, uint32_t len, ThinHttpRequest& out) {
  std::memset(&out, 0, sizeof(out));
  if (text == nullptr || len == 0) return kThinHttpNeedMore;
  const uint32_t n = len < ThinHttpRequest::kMaxHead ? len : ThinHttpRequest::kMaxHead;
  // The head ends at the first empty line; until one is there, more bytes may complete it.
  uint32_t headEnd = 0;
  for (uint32_t i = 0; i + 3 < n; ++i) {
    if (text[i] == '\r' && text[i + 1] == '\n' && text[i + 2] == '\r' && text[i + 3] == '\n') {
      headEnd = i + 4;
      break;
    }
  }
  if (headEnd == 0) {
    // A full buffer without an empty line can never complete, as there is no room for more bytes.
    if (len >= ThinHttpRequest::kMaxHead) return kThinHttpNotRequest;
    // A first line that can no longer become a request line need not wait.
    for (uint32_t i = 0; i + 1 < n; ++i) {
      if (text[i] == '\r' && text[i + 1] == '\n') {
        HeadItem line;
        if (CHttpUtils::searchHttpRequestHead(text, i + 2, line) == 0) return kThinHttpNotRequest;
        break;
      }
    }
    return kThinHttpNeedMore;
  }
  HeadItem line;
  const uint32_t lineLen = CHttpUtils::searchHttpRequestHead(text, headEnd, line);
  if (lineLen == 0) return kThinHttpNotRequest;
  out.method = line.type;
  out.pathOffset = line.value_offset;
  out.pathLen = line.value_len;
  HeadItem items[ThinHttpRequest::kMaxHeaders];
  uint32_t count = ThinHttpRequest::kMaxHeaders;
  const char* after = nullptr;
  if (CHttpUtils::parseHttpHeads(text + lineLen, headEnd - lineLen, items, count, after) == 0)
    return kThinHttpNotRequest;
  out.headers = count;
  const char* heads = text + lineLen;
  for (uint32_t i = 0; i < count; ++i) {
    const char* v = heads + items[i].value_offset;
    const uint32_t vn = items[i].value_len;
    if (items[i].type == kHttpHeadConnection) {
      // The length is tested first because the value is not null-terminated at vn. Only the start
      // is compared, so text after the word does not matter.
      if (vn >= 10 && strncasecmp(v, "keep-alive", 10) == 0)
        out.connection = 1;
      else if (vn >= 5 && strncasecmp(v, "close", 5) == 0)
        out.connection = 2;
    } else if (items[i].type == kHttpHeadRange && out.rangeMode == 0 && vn >= 5 && strncasecmp(v, "bytes", 5) == 0) {
      read_range(v, vn, out);
    }
  }
  return static_cast<int>(headEnd);
}

void ThinHttpInput::received(uint32_t n) {
  // Clamping to the room left keeps len at kMaxHead or below, so the terminator always has its
  // byte.
  len += n < room() ? n : room();
  bytes[len] = 0;
}

int ThinHttpInput::next(ThinHttpRequest& req) {
  const int r = parseThinHttpRequest(bytes, len, req);
  if (r == kThinHttpNotRequest) {
    len = 0;
    bytes[0] = 0;
  }
  return r;
}

void ThinHttpInput::consume(uint32_t headLen) {
  if (headLen > len) headLen = len;
  // The two areas may overlap, hence memmove. What stays is the start of the next request.
  std::memmove(bytes, bytes + headLen, len - headLen);
  len -= headLen;
  bytes[len] = 0;
}

bool splitThinHttpPath(char* path, ThinHttpPath& out) {
  out.chanId = 0xFFFFFFFFu;
  out.name = out.ext = out.blockIdText = nullptr;
  if (path == nullptr) return false;
  // The query is cut before the searches below, or a '/' or '.' inside it would be taken for part
  // of the name.
  if (char* q = std::strchr(path, '?')) *q = 0;
  const char* slash = std::strrchr(path, '/');
  const char* dot = std::strrchr(path, '.');
  if (slash == nullptr || dot == nullptr) return false;
  out.name = slash + 1;
  out.ext = dot;
  const char* dash = std::strrchr(path, '-');
  const char* under = std::strrchr(path, '_');
  const char* mark = dash > under ? dash : under;
  // "/7/video_12.ts" gives the text "12.ts", which runs on through the extension. In "/a-b/c.ts"
  // the mark lies before the last slash and gives null.
  out.blockIdText = mark != nullptr && mark > slash ? mark + 1 : nullptr;
  out.chanId = static_cast<uint32_t>(StringUtils::strtol(path + 1, 0, nullptr, 0));
  return true;
}
