/*
 * Tests or rewrites text one character at a time before it goes into an HLS or DASH document. The
 * tests stop at the first character that is not allowed and change nothing, so the caller decides
 * what to leave out; the escapes return a new string. A null or empty text passes the tests except
 * uriLine, and escapes to an empty string.
 */
#include "delivery/player_text.h"

namespace player_text {

namespace {
// Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and so count
// as control characters.
bool control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }
}  // namespace

bool hlsQuotable(const char* text) {
  for (const char* p = text; p != nullptr && *p != 0; ++p)
    if (*p == '"' || control(*p)) return false;
  return true;
}

bool hexDigits(const char* text) {
  for (const char* p = text; p != nullptr && *p != 0; ++p) {
    const char c = *p;
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool base64Text(const char* text) {
  for (const char* p = text; p != nullptr && *p != 0; ++p) {
    const char c = *p;
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '/' ||
          c == '-' || c == '_' || c == '='))
      return false;
  }
  return true;
}

bool uriLine(const char* text) {
  if (text == nullptr || *text == 0 || *text == '#') return false;
  for (const char* p = text; *p != 0; ++p)
    if (control(*p)) return false;
  return true;
}

std::string xmlAttr(const char* text) {
  std::string out;
  for (const char* p = text; p != nullptr && *p != 0; ++p) {
    switch (*p) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Control characters have no place in an attribute; XML 1.0 forbids most of them.
        if (control(*p))
          out += "&#32;";
        else
          out += *p;
    }
  }
  return out;
}

std::string dashTemplate(const char* text) {
  std::string out;
  // xmlAttr adds no '$' of its own, so only those of the text are doubled: "a$b&" becomes
  // "a$$b&amp;".
  for (char c : xmlAttr(text)) {
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

}  // namespace player_text
