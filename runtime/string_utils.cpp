#include "runtime/string_utils.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "runtime/alloc.h"
#include "runtime/base64.h"
#include "runtime/qz_aes.h"
#include "runtime/qz_os.h"
#include "runtime/qz_pool.h"
#include "runtime/qz_time.h"
#include "runtime/vs_vector.h"

namespace {

constexpr int kScanLimit = 20 * 1024 * 1024;  // split_string's limit 0
constexpr int kCombineLimit = 9999999;        // safe_combine_dir's cap 0

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
inline char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline bool is_quote(char c) { return c == '"' || c == '\''; }

const char* skip_blanks(const char* p) {
  while (is_blank(*p)) ++p;
  return p;
}

// Reads digits of the given radix from p, saturating at `cap`. Returns the value; *stop
// receives the first character that is not such a digit.
uint64_t read_digits(const char* p, int radix, uint64_t cap, const char** stop) {
  uint64_t v = 0;
  for (;; ++p) {
    int d = radix == 16 ? hex_value(*p) : (is_digit(*p) ? *p - '0' : -1);
    if (d < 0) break;
    if (v > (cap - static_cast<uint64_t>(d)) / static_cast<uint64_t>(radix)) {
      v = cap;  // keep reading the digits, the value stays saturated
    } else {
      v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    }
  }
  *stop = p;
  return v;
}

// The end position strtol and its relatives report.
const char* number_end(const char* p) {
  if (*p == '\0') return nullptr;
  if (is_blank(*p)) p = skip_blanks(p);
  return p;
}

// Scratch area of the "_unsafe" functions, one per thread.
thread_local char t_scratch[96];

// Whether pattern's first m characters match at p (m characters of text must be there).
bool match_at(const char* p, const char* pattern, int m, bool ignoreCase) {
  for (int i = 0; i < m; ++i) {
    char a = p[i], b = pattern[i];
    if (a == '\0') return false;
    if (ignoreCase ? fold(a) != fold(b) : a != b) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- numbers

long StringUtils::strtol(const char* text, long def, const char** end, int base) {
  if (end) *end = nullptr;
  if (text == nullptr) return def;
  const char* p = skip_blanks(text);
  if (*p == '\0') return def;
  int radix = 10;
  if (base == 16) {
    radix = 16;
  } else if (base == 0 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    radix = 16;
    p += 2;
    if (*p == '\0') return def;
  }
  const char* stop = p;
  uint64_t v = read_digits(p, radix, ULONG_MAX, &stop);
  if (end) *end = number_end(stop);
  return static_cast<long>(static_cast<unsigned long>(v));
}

int64_t StringUtils::strtoul64(const char* text, int64_t def, const char** end, int base) {
  if (end) *end = nullptr;
  if (text == nullptr) return def;
  const char* p = text;
  while (*p == ' ') ++p;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  int radix = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    radix = 16;
    p += 2;
  } else if (base == 16) {
    radix = 16;
  }
  const char* stop = p;
  uint64_t cap = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  uint64_t v = read_digits(p, radix, cap, &stop);
  if (end) *end = number_end(stop);
  if (negative) return v == cap ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

double StringUtils::strtodouble(const char* text, const char** end) {
  const char* stop = nullptr;
  double v = static_cast<double>(static_cast<unsigned long>(strtol(text, 0, &stop, 0)));
  if (end) *end = stop;
  if (stop == nullptr || *stop != '.') return v;
  // The fraction's digits, leading zeros included: 0.d / 10^z is d's digits after the point.
  const char* p = stop + 1;
  double scale = 0.1;
  double frac = 0;
  for (; is_digit(*p); ++p) {
    frac += (*p - '0') * scale;
    scale /= 10;
  }
  if (end) *end = number_end(p);
  return v + frac;
}

uint32_t StringUtils::StrtoIP(const char* text, const char** end) {
  if (end) *end = nullptr;
  if (text == nullptr) return 0;
  const char* p = text;
  uint32_t result = 0;
  uint32_t octet = 0;
  int parts = 0;
  int digits = 0;
  bool bad = false;
  for (;; ++p) {
    char c = *p;
    if (c == ' ') continue;
    if (is_digit(c)) {
      octet = octet * 10 + static_cast<uint32_t>(c - '0');
      if (++digits > 3 || octet > 255) bad = true;
      continue;
    }
    if (c == '.') {
      if (digits == 0 || parts >= 3) bad = true;
      result = (result << 8) | (octet & 0xff);
      ++parts;
      octet = 0;
      digits = 0;
      if (bad) break;
      continue;
    }
    break;
  }
  if (bad || parts != 3 || digits == 0) {
    if (end) *end = text;
    return 0;
  }
  result = (result << 8) | octet;
  if (end) *end = p;
  return result;
}

uint32_t StringUtils::getTsIdxFromUri(const char* text) {
  if (text == nullptr) return 0xFFFFFFFFu;
  const char* last = nullptr;
  for (const char* p = text; *p; ++p) {
    if (is_digit(*p) && (p == text || !is_digit(p[-1]))) last = p;
  }
  if (last == nullptr) return 0xFFFFFFFFu;
  const char* stop = nullptr;
  uint64_t v = read_digits(last, 10, UINT64_MAX, &stop);
  return v > 0xFFFFFFFEu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

uint32_t StringUtils::datetime_strtol(const char* text) {
  if (text == nullptr) return 0;
  const char* p = nullptr;
  long year = strtol(text, 2018, &p, 0);
  if (p == nullptr || *p != '-') return 0;
  long month = strtol(p + 1, 12, &p, 0);
  if (p == nullptr || *p != '-') return 0;
  long day = strtol(p + 1, 31, &p, 0);
  long hour = 0, minute = 0, second = 0;
  if (p != nullptr && (*p == 'T' || *p == ' ' || is_digit(*p))) {
    // strtol already stepped over a blank separator
    const char* q = (*p == 'T' || *p == ' ') ? p + 1 : p;
    if (*q != '\0') {
      hour = strtol(q, 0, &p, 0);
      if (p == nullptr || *p != ':') return 0;
      minute = strtol(p + 1, 0, &p, 0);
      if (p == nullptr || *p != ':') return 0;
      second = strtol(p + 1, 0, &p, 0);
    }
  }
  qz_parsed_time t;
  std::memset(&t, 0, sizeof(t));
  t.year = static_cast<int32_t>(year);
  t.mon = static_cast<int32_t>(month) - 1;
  t.mday = static_cast<int32_t>(day);
  t.hour = static_cast<int32_t>(hour);
  t.min = static_cast<int32_t>(minute);
  t.sec = static_cast<int32_t>(second);
  qz_time_val tv{0, 0};
  qz_time_encode(&t, &tv);
  return static_cast<uint32_t>(tv.sec);
}

// ---------------------------------------------------------------- formatting

char* StringUtils::ul64tostr(uint64_t value, char* buf, int base, bool upper) {
  if (base < 2 || base > 16) base = 10;
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char tmp[65];
  int n = 0;
  do {
    tmp[n++] = digits[value % static_cast<uint64_t>(base)];
    value /= static_cast<uint64_t>(base);
  } while (value);
  for (int i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  buf[n] = '\0';
  return buf;
}

char* StringUtils::ulong_to_str(uint32_t value, char* buf, int base, bool upper) {
  return ul64tostr(value, buf, base, upper);
}

const char* StringUtils::ul64tostr_unsafe(uint64_t value, int base, bool upper) {
  return ul64tostr(value, t_scratch + 32, base, upper);
}

char* StringUtils::IPtoStr(uint32_t ip, char* buf) {
  std::snprintf(buf, 16, "%u.%u.%u.%u", (ip >> 24) & 0xff, (ip >> 16) & 0xff, (ip >> 8) & 0xff,
                ip & 0xff);
  return buf;
}

char* StringUtils::AddrToStr(uint32_t ip, uint16_t port, char* buf) {
  std::snprintf(buf, 32, "%u.%u.%u.%u:%d", (ip >> 24) & 0xff, (ip >> 16) & 0xff,
                (ip >> 8) & 0xff, ip & 0xff, port);
  return buf;
}

const char* StringUtils::AddrToStr_unSafe(const qz_sock_addr& addr) {
  return AddrToStr(addr.ip, addr.port, t_scratch);
}

char* StringUtils::datetime_ltostr(uint32_t seconds, char* buf, bool withDate, bool withTime) {
  qz_time_val tv{static_cast<int64_t>(seconds), 0};
  qz_parsed_time t;
  qz_time_decode(&tv, &t);
  if (withDate && withTime) {
    std::snprintf(buf, 32, "%4d-%02d-%02d %02d:%02d:%02d", t.year, t.mon + 1, t.mday, t.hour,
                  t.min, t.sec);
  } else if (withTime) {
    std::snprintf(buf, 32, "%02d:%02d:%02d", t.hour, t.min, t.sec);
  } else {
    std::snprintf(buf, 32, "%4d-%02d-%02d", t.year, t.mon + 1, t.mday);
  }
  return buf;
}

char* StringUtils::datetime_mstostr(uint64_t ms, char* buf) {
  qz_time_val tv{static_cast<int64_t>(ms / 1000), static_cast<int64_t>(ms % 1000)};
  qz_parsed_time t;
  qz_time_decode(&tv, &t);
  std::snprintf(buf, 64, "%4d-%02d-%02d %02d:%02d:%02d %3d", t.year, t.mon + 1, t.mday, t.hour,
                t.min, t.sec, t.msec);
  return buf;
}

// ---------------------------------------------------------------- comparing and searching

int StringUtils::strncmp(const char* a, const char* b, int n, bool caseSensitive) {
  if (a == b || n == 0) return 0;
  if (a == nullptr) return 1;
  if (b == nullptr) return -1;
  for (int i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(caseSensitive ? a[i] : fold(a[i]));
    unsigned char y = static_cast<unsigned char>(caseSensitive ? b[i] : fold(b[i]));
    if (x != y || x == 0) return x - y;
  }
  return 0;
}

bool StringUtils::startsWith(const char* text, const char* limit, const char* prefix,
                             bool skipBlanks) {
  if (text == nullptr || prefix == nullptr || *prefix == '\0') return false;
  const char* p = skipBlanks ? skip_blanks(text) : text;
  size_t n = std::strlen(prefix);
  if (std::strncmp(p, prefix, n) != 0) return false;
  return limit == nullptr || p + n <= limit;
}

const char* StringUtils::strnstr(const char* text, const char* pattern, int n, int m,
                                 bool ignoreCase) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  int plen = static_cast<int>(std::strlen(pattern));
  if (m <= 0 || m > plen) m = plen;
  if (m == 0) return text;
  int tlen = static_cast<int>(n > 0 ? strnlen(text, static_cast<size_t>(n)) : std::strlen(text));
  for (int i = 0; i + m <= tlen; ++i) {
    if (match_at(text + i, pattern, m, ignoreCase)) return text + i;
  }
  return nullptr;
}

const char* StringUtils::str_r_str(const char* text, const char* pattern, int from,
                                   bool ignoreCase) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  int tlen = static_cast<int>(std::strlen(text));
  int start = from < 0 ? tlen - 1 : from;
  if (start > tlen) start = tlen;
  int plen = static_cast<int>(std::strlen(pattern));
  if (plen == 0) return text + (start < 0 ? 0 : start);
  for (int i = start; i >= 0; --i) {
    if (i + plen <= tlen && match_at(text + i, pattern, plen, ignoreCase)) return text + i;
  }
  return nullptr;
}

int StringUtils::charsInStr(const char* text, char c) {
  if (text == nullptr || *text == '\0') return -1;
  int n = 0;
  for (; *text; ++text) n += *text == c;
  return n;
}

const char* StringUtils::search_char(const char* text, char c) {
  if (text == nullptr) return nullptr;
  for (; *text; ++text)
    if (*text == c) return text;
  return nullptr;
}

const char* StringUtils::search_quote(const char* text) {
  if (text == nullptr) return nullptr;
  const char* p = text;
  for (; *p; ++p) {
    if (p[0] == '\\' && p[1] == '\'') {
      ++p;
      continue;
    }
    if (is_quote(*p)) break;
  }
  return p;
}

// ---------------------------------------------------------------- tokenising and trimming

// A quote opens a quoted stretch only where a value starts (first character of an item,
// or right after '=' or a blank) and only when its closing quote comes before the stop
// character, the NUL and the limit. A lone apostrophe inside a word ("Don't") is an ordinary
// character, so it cannot swallow the separators of every later item.
const char* StringUtils::split_string(const char* text, char sep, int* starts, int* lens,
                                      int max, int* count, int limit, char stop) {
  if (text == nullptr || *text == '\0') return nullptr;
  if (max > 0) {
    if (starts) std::memset(starts, 0, sizeof(int) * static_cast<size_t>(max));
    if (lens) std::memset(lens, 0, sizeof(int) * static_cast<size_t>(max));
  }
  const char* const endp = text + (limit > 0 ? limit : kScanLimit);
  auto within = [&](const char* q) { return q < endp; };
  // Blanks and tabs at an item's start (a blank separator included: runs of it separate once).
  auto skip = [&](const char* q) {
    while (within(q) && is_blank(*q)) ++q;
    return q;
  };
  // Blanks inside an item, up to a separator.
  auto skip_inner = [&](const char* q) {
    while (within(q) && is_blank(*q) && *q != sep) ++q;
    return q;
  };
  const char* p = skip(text);
  const char* itemStart = p;
  const char* itemEnd = p;  // one past the item's last kept character
  int items = 0;
  auto store = [&]() {
    if (items < max) {
      if (starts) starts[items] = static_cast<int>(itemStart - text);
      if (lens) lens[items] = static_cast<int>(itemEnd - itemStart);
    }
    ++items;
  };
  while (within(p)) {
    char c = *p;
    if (c == stop || c == '\0') break;
    if (c == sep) {
      store();
      if (items >= max) {
        if (count) *count = items < max ? items : max;
        return p;  // the separator after the last item the caller has room for
      }
      p = skip(p + 1);
      itemStart = itemEnd = p;
      continue;
    }
    if (is_blank(c)) {  // a possible item end: trailing blanks are dropped, inner ones kept
      p = skip_inner(p);
      continue;
    }
    if (c == '\\' && within(p + 1) && is_quote(p[1])) {
      p += 2;
      itemEnd = p;
      continue;
    }
    if (is_quote(c) && (p == itemStart || p[-1] == '=' || is_blank(p[-1]))) {
      const char* q = p + 1;
      while (within(q) && *q != '\0' && *q != stop && !is_quote(*q)) {
        q += (q[0] == '\\' && within(q + 1) && q[1] == '\'') ? 2 : 1;
      }
      if (within(q) && is_quote(*q)) {
        p = q + 1;
        itemEnd = p;
        continue;
      }
    }
    ++p;
    itemEnd = p;
  }
  store();
  if (count) *count = items < max ? items : max;
  return p;
}

const char* StringUtils::get_string_attr(const char* text, int len, int* outLen) {
  if (outLen) *outLen = 0;
  if (text == nullptr) return nullptr;
  const char* limit = len < 0 ? nullptr : text + len;
  const char* p = text;
  while ((limit == nullptr || p < limit) && is_blank(*p)) ++p;
  int last = -1;
  for (int i = 0; (limit == nullptr || p + i < limit) && p[i] != '\0'; ++i) {
    char c = p[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') last = i;
  }
  if (outLen) *outLen = last + 1;
  return p;
}

void StringUtils::get_string(const char* text, char* dst, int offset, int len, int cap) {
  if (dst == nullptr || cap <= 0) return;
  int n = len < cap - 1 ? len : cap - 1;
  if (text == nullptr || n < 0) n = 0;
  if (n > 0) std::memcpy(dst, text + offset, static_cast<size_t>(n));
  dst[n] = '\0';
}

int StringUtils::strcpy_s(char* dst, const char* src, int size, char stop, const char** next) {
  if (next) *next = src;
  if (size <= 0 || dst == nullptr) return 0;
  int i = 0;
  if (src != nullptr) {
    for (; i < size - 1 && src[i] != '\0' && src[i] != stop; ++i) dst[i] = src[i];
    if (next) *next = src + i;
  }
  dst[i] = '\0';
  return i;
}

char* StringUtils::strmalloc(const char* text, int n, qz_pool_t* pool) {
  if (text == nullptr) return nullptr;
  size_t len = n > 0 ? strnlen(text, static_cast<size_t>(n)) : std::strlen(text);
  if (len >= kQzMaxAlloc) return nullptr;
  auto* out = static_cast<char*>(pool ? qz_pool_zalloc(pool, static_cast<uint32_t>(len + 1))
                                      : QZ_MALLOC(len + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text, len);
  out[len] = '\0';
  return out;
}

char* StringUtils::strdup(const char* text) { return strmalloc(text, 0, nullptr); }

const char* StringUtils::skip_to_line_end(const char* text) {
  if (text == nullptr) return nullptr;
  const char* lf = std::strchr(text, '\n');
  return lf ? lf + 1 : text + std::strlen(text);
}

namespace {
bool is_note_line(const char* line) {
  const char* p = skip_blanks(line);
  return *p == ';' || (p[0] == '/' && p[1] == '/');
}
}  // namespace

const char* StringUtils::skip_note_line(const char* text) {
  if (text == nullptr) return nullptr;
  const char* p = text;
  while (*p && is_note_line(p)) p = skip_to_line_end(p);
  return p;
}

void StringUtils::reject_note_line(char* text, int* len) {
  if (len) *len = 0;
  if (text == nullptr) return;
  char* out = text;
  const char* p = text;
  while (*p) {
    const char* next = skip_to_line_end(p);
    if (!is_note_line(p)) {
      size_t n = static_cast<size_t>(next - p);
      std::memmove(out, p, n);
      out += n;
    }
    p = next;
  }
  *out = '\0';
  if (len) *len = static_cast<int>(out - text);
}

void StringUtils::fileter_char(char* buf, char c) {
  if (buf == nullptr) return;
  char* out = buf;
  for (char* p = buf; *p; ++p)
    if (*p != c) *out++ = *p;
  *out = '\0';
}

void StringUtils::replace_char(char* buf, char from, char to) {
  if (buf == nullptr) return;
  for (; *buf; ++buf)
    if (*buf == from) *buf = to;
}

char* StringUtils::reverse(char* text, int len) {
  if (text == nullptr) return nullptr;
  int n = len < 0 ? static_cast<int>(std::strlen(text)) : len;
  for (int i = 0, j = n - 1; i < j; ++i, --j) {
    char t = text[i];
    text[i] = text[j];
    text[j] = t;
  }
  return text;
}

char* StringUtils::toLower(char* buf) {
  if (buf == nullptr) return nullptr;
  for (char* p = buf; *p; ++p) *p = fold(*p);
  return buf;
}

char* StringUtils::toUper(char* buf) {
  if (buf == nullptr) return nullptr;
  for (char* p = buf; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 32);
  return buf;
}

const char* StringUtils::get_short_filename(const char* path) {
  if (path == nullptr) return nullptr;
  const char* last = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') last = p + 1;
  return last;
}

char* StringUtils::safe_combine_dir(char* buf, const char* dir, const char* name, int* len,
                                    int cap) {
  if (len) *len = 0;
  if (buf == nullptr) return nullptr;
  int room = cap > 0 ? cap : kCombineLimit;
  int n = 0;
  auto put = [&](char c) {
    if (n < room - 1) buf[n++] = c;
  };
  if (dir != nullptr && buf != dir) {
    for (const char* p = dir; *p; ++p) put(*p);
  } else if (dir != nullptr) {
    n = static_cast<int>(strnlen(buf, static_cast<size_t>(room - 1)));
  }
  if (n == 0 || (buf[n - 1] != '/' && buf[n - 1] != '\\')) put('/');
  if (name != nullptr) {
    while (*name == '/' || *name == '\\') ++name;
    size_t nl = std::strlen(name);
    for (const char* p = name; *p; ++p) put(*p);
    if (nl > 0 && name[nl - 1] != '/') put('/');
  }
  buf[n] = '\0';
  if (len) *len = n;
  return buf;
}

// ---------------------------------------------------------------- addresses

namespace {

// skipBad: no peer lives at these (unspecified, broadcast, loopback, multicast and reserved).
bool bad_address(uint32_t ip, uint32_t port) {
  return ip == 0 || ip == 0xFFFFFFFFu || port == 0 || (ip >> 24) == 127 || (ip >> 29) == 7;
}

// Reads "a.b.c.d<portSep>port" at p. False when it is not there; *next: the character after
// the port (after blanks), or null at the text's end.
// *portOk is false for a port beyond 16 bits: that entry is dropped, never cut to another port.
bool read_host(const char* p, char portSep, qz_sock_addr* out, const char** next, bool* portOk) {
  const char* end = nullptr;
  uint32_t ip = StringUtils::StrtoIP(p, &end);
  if (end == nullptr || end == p || *end != portSep) return false;
  const char* after = nullptr;
  unsigned long port = static_cast<unsigned long>(StringUtils::strtol(end + 1, 0, &after, 0));
  *portOk = port <= 0xFFFF;
  out->family = 2;
  out->port = static_cast<uint16_t>(port);
  out->ip = ip;
  *next = after;
  return true;
}

}  // namespace

int StringUtils::hosts_to_addrs(const char* text, vs_vector& vector, char itemSep, char portSep,
                                bool skipBad) {
  if (text == nullptr) return 0;
  int added = 0;
  const char* p = text;
  while (p != nullptr && *p != '\0') {
    qz_sock_addr addr;
    const char* next = nullptr;
    bool portOk = false;
    if (!read_host(p, portSep, &addr, &next, &portOk)) break;
    if (portOk && !(skipBad && bad_address(addr.ip, addr.port))) {
      if (!vector.append(&addr)) break;
      ++added;
    }
    if (next == nullptr || *next != itemSep) break;
    p = next + 1;
  }
  return added;
}

int StringUtils::hosts_to_addrs(const char* text, qz_sock_addr* array, int count, char itemSep,
                                char portSep, bool skipBad) {
  if (text == nullptr || array == nullptr || count <= 0) return 0;
  int n = 0;
  const char* p = text;
  while (n < count && p != nullptr && *p != '\0') {
    const char* next = nullptr;
    bool portOk = false;
    if (!read_host(p, portSep, &array[n], &next, &portOk)) break;
    if (portOk && !(skipBad && bad_address(array[n].ip, array[n].port))) ++n;
    if (next == nullptr || *next != itemSep) break;
    p = next + 1;
  }
  return n;
}

// ---------------------------------------------------------------- URL coding

int StringUtils::url_encode(const char* text, int len, char* buf, int cap) {
  if (text == nullptr || buf == nullptr || cap <= 0) return -1;
  static const char* kHex = "0123456789ABCDEF";
  int n = 0;
  for (int i = 0; len < 0 || i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\0') break;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(static_cast<char>(c)) ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain || c == ' ') {
      if (n + 1 > cap) {
        buf[cap - 1] = '\0';
        return -1;  // cut: never reported as a whole text
      }
      buf[n++] = plain ? static_cast<char>(c) : '+';
    } else {
      if (n + 3 > cap) {
        buf[n < cap ? n : cap - 1] = '\0';
        return -1;
      }
      buf[n++] = '%';
      buf[n++] = kHex[c >> 4];
      buf[n++] = kHex[c & 15];
    }
  }
  if (n < cap) buf[n] = '\0';
  return n;
}

int StringUtils::url_decode(const char* text, int len, char* buf, int cap) {
  if (text == nullptr || buf == nullptr || cap <= 0) return -1;
  int n = 0;
  int i = 0;
  auto at_end = [&](int k) { return (len >= 0 && k >= len) || text[k] == '\0'; };
  while (!at_end(i) && n < cap) {
    char c = text[i];
    if (c == '+') {
      buf[n++] = ' ';
      ++i;
    } else if (c == '%') {
      if (!at_end(i + 1) && text[i + 1] == '%') {
        buf[n++] = '%';
        i += 2;
        continue;
      }
      int hi = at_end(i + 1) ? -1 : hex_value(text[i + 1]);
      int lo = (hi < 0 || at_end(i + 2)) ? -1 : hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) {
        buf[n] = '\0';
        return -1;
      }
      buf[n++] = static_cast<char>((hi << 4) | lo);
      i += 3;
    } else {
      buf[n++] = c;
      ++i;
    }
  }
  if (n < cap) buf[n] = '\0';
  return n;
}

// ---------------------------------------------------------------- protected login texts

char* StringUtils::aesEncryptAndBase64Encode(const char* password, const char* text) {
  if (password == nullptr || text == nullptr) return nullptr;
  size_t len = std::strlen(text);
  if (len > kQzMaxAlloc / 2) return nullptr;
  auto* sealed = static_cast<uint8_t*>(QZ_MALLOC(len + 1));
  if (sealed == nullptr) return nullptr;
  qz_aes_encrypt(password, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(len), sealed);
  // the room rule of the encoder wants more than (4n)/3 + 2
  int32_t room = static_cast<int32_t>(4 * ((len + 2) / 3) + 4);
  auto* out = static_cast<char*>(QZ_MALLOC(static_cast<uint64_t>(room)));
  if (out == nullptr) {
    free_ex(sealed);
    return nullptr;
  }
  int32_t cap = room;
  qz_base64_encode(sealed, static_cast<int32_t>(len), out, cap);
  free_ex(sealed);
  out[cap] = '\0';
  qz_base64_comm_to_url(out, out);
  char* pad = std::strchr(out, '=');
  if (pad) *pad = '\0';
  return out;
}

char* StringUtils::base64DecodeAndAesDecrypt(const char* password, const char* text) {
  if (password == nullptr || text == nullptr) return nullptr;
  size_t len = std::strlen(text);
  if (len > kQzMaxAlloc / 2) return nullptr;
  auto* coded = static_cast<char*>(QZ_MALLOC(len + 4));
  if (coded == nullptr) return nullptr;
  std::memcpy(coded, text, len + 1);
  qz_base64_url_to_comm(coded, coded);
  int32_t cap = static_cast<int32_t>(3 * len / 4 + 1);
  auto* sealed = static_cast<uint8_t*>(QZ_MALLOC(static_cast<uint64_t>(cap)));
  auto* out = static_cast<char*>(QZ_MALLOC(static_cast<uint64_t>(cap) + 1));
  if (sealed == nullptr || out == nullptr) {
    free_ex(coded);
    free_ex(sealed);
    free_ex(out);
    return nullptr;
  }
  qz_base64_decode(coded, static_cast<int32_t>(len), sealed, cap);
  free_ex(coded);
  qz_aes_encrypt(password, sealed, static_cast<uint32_t>(cap), reinterpret_cast<uint8_t*>(out));
  free_ex(sealed);
  out[cap] = '\0';
  return out;
}

// ---------------------------------------------------------------- stored constant texts

int StringUtils::decode_string(const char* src, char* dst, int n) {
  if (src == nullptr || dst == nullptr || n <= 0) return 0;
  const int32_t* m = qz_get_mask();
  int i = 0;
  for (const char* p = src; *p && i < n; ++i) {
    unsigned char b = static_cast<unsigned char>(*p++);
    if (b == '%' && *p == '%') {
      ++p;
    } else if (b == '%' && *p == '0') {
      b = 0;
      ++p;
    }
    dst[i] = static_cast<char>(static_cast<uint8_t>((b ^ static_cast<uint8_t>(m[i % 5])) - i));
  }
  return i;
}
