// The login and net-storage texts a VOD kind hands to the play server: "key=value" items
// joined by "&", then sealed under the play-server key ("pmKey" setting) as URL-safe base64.
// Values come from the host and the tracker: "%", "&", "=", "#" and control characters in
// them are percent-encoded so that no value adds or replaces a key; ordinary values stay as
// they are. The clear text holds net-disk accounts: it is wiped when the builder goes and
// never logged.
#pragma once

#include <cstdint>
#include <string>

class CVodLoginText {
 public:
  CVodLoginText() = default;
  ~CVodLoginText();
  CVodLoginText(const CVodLoginText&) = delete;
  CVodLoginText& operator=(const CVodLoginText&) = delete;

  // key=value, with "&" before every item but the first.
  CVodLoginText& add(const char* key, const char* value);
  CVodLoginText& add(const char* key, const std::string& value) { return add(key, value.c_str()); }
  // Numbers in unsigned decimal.
  CVodLoginText& addNumber(const char* key, uint64_t value);
  const std::string& text() const { return text_; }
  // The sealed text; empty when the cipher could not run.
  std::string seal() const { return seal(text_); }
  static std::string seal(const std::string& text);

  // The value as it goes into a text.
  static std::string escapeValue(const char* value);
  // Overwrites the characters before the text is dropped.
  static void wipe(std::string& text);

 private:
  std::string text_;
};
