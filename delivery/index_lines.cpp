#include "delivery/index_lines.h"

#include <cstring>

IndexLines::IndexLines(const char* text, unsigned limit) : text_(text), limit_(limit), pos_(0), lineNo_(0) {}

bool IndexLines::next(const char*& line, const char*& end) {
  if (text_ == nullptr) return false;
  for (;;) {
    const char* s = text_ + pos_;
    if (*s == '\0' || (limit_ != 0 && pos_ >= limit_)) return false;
    const char* e;
    if (limit_ != 0) {
      const size_t room = limit_ - pos_;
      const char* lf = static_cast<const char*>(std::memchr(s, '\n', room));
      const char* nul = static_cast<const char*>(std::memchr(s, '\0', lf ? size_t(lf - s) : room));
      if (nul != nullptr) {
        e = nul;
      } else if (lf != nullptr) {
        e = lf + 1;
      } else if (s[room] == '\0') {
        e = s + room;  // the last line ends exactly at the limit
      } else {
        return false;  // the line goes on past the limit: not read
      }
    } else {
      e = s + std::strcspn(s, "\n");
      if (*e == '\n') ++e;
    }
    pos_ = unsigned(e - text_);
    while (s < e && *s == ' ') ++s;
    while (e > s && (e[-1] == '\r' || e[-1] == '\n' || e[-1] == ' ')) --e;
    if (e == s) continue;
    ++lineNo_;
    line = s;
    end = e;
    return true;
  }
}

bool IndexLines::starts(const char* line, const char* end, const char* prefix) {
  while (line < end && (*line == ' ' || *line == '\t')) ++line;
  size_t n = std::strlen(prefix);
  return n > 0 && size_t(end - line) >= n && std::memcmp(line, prefix, n) == 0;
}

const char* IndexLines::after(const char* line, const char* end, char c) {
  const char* p = static_cast<const char*>(std::memchr(line, c, size_t(end - line)));
  return p ? p + 1 : end;
}
