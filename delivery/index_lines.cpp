#include "delivery/index_lines.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "runtime/qz_redact.h"

IndexLines::IndexLines(const char* text, unsigned limit) : text_(text), limit_(limit), pos_(0), lineNo_(0) {}

bool IndexLines::next(const char*& line, const char*& end) {
  if (text_ == nullptr) return false;
  for (;;) {
    // The limit first: a text that ends at its limit need not be followed by a NUL.
    if (limit_ != 0 && pos_ >= limit_) return false;
    const char* s = text_ + pos_;
    if (*s == '\0') return false;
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

namespace {
// Key material of RPD KEY lines that the runtime's list of secret names does not cover.
bool is_key_material(const char* name, size_t n) {
  auto is = [&](const char* w) { return n == std::strlen(w) && strncasecmp(name, w, n) == 0; };
  return is("IV") || is("WV");
}

// One attribute ("NAME=value", the tag before a ':' not part of the name): a secret name
// masks the whole value; any other value is masked as a URL or query would be.
std::string masked_attribute(const std::string& a) {
  const size_t eq = a.find('=');
  if (eq == std::string::npos) return qz_redact_secrets(a.c_str());
  const size_t colon = a.rfind(':', eq);
  const size_t nameAt = colon == std::string::npos ? 0 : colon + 1;
  const char* name = a.c_str() + nameAt;
  const size_t n = eq - nameAt;
  if (qz_is_secret_name(name, n) || is_key_material(name, n)) return a.substr(0, eq + 1) + "***";
  return a.substr(0, eq + 1) + qz_redact_secrets(a.c_str() + eq + 1);
}
}  // namespace

std::string IndexLines::excerpt(unsigned lineNo, const char* line, const char* end, unsigned max) {
  // Masked before it is cut, so that a cut never leaves part of a secret value behind.
  std::string masked;
  for (const char* p = line; p < end;) {
    const char* comma = static_cast<const char*>(std::memchr(p, ',', size_t(end - p)));
    const char* e = comma ? comma : end;
    masked += masked_attribute(std::string(p, size_t(e - p)));
    if (comma) masked += ',';
    p = comma ? comma + 1 : end;
  }
  const bool cut = masked.size() > max;
  if (cut) masked.resize(max);
  char head[24];
  std::snprintf(head, sizeof head, "line %u: ", lineNo);
  return head + masked + (cut ? "..." : "");
}
