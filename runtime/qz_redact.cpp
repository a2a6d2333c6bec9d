#include "runtime/qz_redact.h"

#include <cstring>

namespace {

constexpr const char* kSecretParts[] = {"tkn", "token", "key", "pass", "pwd", "secret", "sign", "auth", "cred"};
constexpr const char* kMask = "***";

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// Where a value that follows '=' ends.
bool value_end(char c) { return c == '\0' || c == '&' || c == ';' || c == '#' || c == ' ' || c == '\r' || c == '\n'; }

}  // namespace

bool qz_is_secret_name(const char* name, size_t len) {
  std::string n;
  n.reserve(len);
  for (size_t i = 0; i < len; ++i) n += fold(name[i]);
  for (const char* part : kSecretParts)
    if (n.find(part) != std::string::npos) return true;
  return false;
}

std::string qz_redact_secrets(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  const size_t len = std::strlen(text);
  out.reserve(len);
  size_t i = 0;
  while (i < len) {
    // "scheme://user:password@host": the user information goes.
    if (text[i] == ':' && i + 2 < len && text[i + 1] == '/' && text[i + 2] == '/') {
      out.append("://");
      i += 3;
      size_t j = i;
      while (j < len && text[j] != '/' && text[j] != '@' && text[j] != '?' && text[j] != '#' && text[j] != ' ') ++j;
      if (j < len && text[j] == '@') {
        out.append(kMask).append("@");
        i = j + 1;
      }
      continue;
    }
    if (!name_char(text[i])) {
      out += text[i++];
      continue;
    }
    // A name, then "=value" or ": value".
    size_t j = i;
    while (j < len && name_char(text[j])) ++j;
    out.append(text + i, j - i);
    const bool secret = qz_is_secret_name(text + i, j - i);
    i = j;
    if (i < len && text[i] == '=') {
      out += '=';
      ++i;
      size_t k = i;
      while (k < len && !value_end(text[k])) ++k;
      if (secret && k > i) out.append(kMask);
      else out.append(text + i, k - i);
      i = k;
    } else if (secret && i + 1 < len && text[i] == ':' && text[i + 1] == ' ') {
      out.append(": ").append(kMask);
      i += 2;
      while (i < len && text[i] != '\r' && text[i] != '\n') ++i;
    }
  }
  return out;
}
