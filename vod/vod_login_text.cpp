/*
 * Collects key and value items in one private string and seals the finished text under the
 * play-server key. Keys are appended as given, while a value, number or not, passes through the
 * escaper first. Working copies of the value and the key are overwritten once used.
 */
#include "vod/vod_login_text.h"

#include <cstdio>

#include "runtime/alloc.h"
#include "runtime/builtin_keys.h"
#include "runtime/string_utils.h"

CVodLoginText::~CVodLoginText() { wipe(text_); }

std::string CVodLoginText::escapeValue(const char* value) {
  std::string out;
  if (value == nullptr) return out;
  for (const char* p = value; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '%' || c == '&' || c == '=' || c == '#' || c < 0x20 || c == 0x7F) {
      // Room for three characters and the terminator: "&" becomes "%26", and only the three are
      // appended.
      char esc[4];
      std::snprintf(esc, sizeof(esc), "%%%02X", c);
      out.append(esc, 3);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void CVodLoginText::wipe(std::string& text) {
  // Writes through a volatile pointer cannot be optimised away, even though the text is cleared
  // right after.
  volatile char* p = text.empty() ? nullptr : &text[0];
  for (size_t i = 0; i < text.size(); ++i) p[i] = '\0';
  text.clear();
}

CVodLoginText& CVodLoginText::add(const char* key, const char* value) {
  if (!text_.empty()) text_.push_back('&');
  text_.append(key).push_back('=');
  std::string v = escapeValue(value);
  text_.append(v);
  wipe(v);
  return *this;
}

CVodLoginText& CVodLoginText::addNumber(const char* key, uint64_t value) {
  return add(key, std::to_string(value).c_str());
}

std::string CVodLoginText::seal(const std::string& text) {
  std::string key = qz_get_pm_aes_key();
  char* sealed = StringUtils::aesEncryptAndBase64Encode(key.c_str(), text.c_str());
  wipe(key);
  if (sealed == nullptr) return std::string();
  std::string out(sealed);
  free_ex(sealed);
  return out;
}
