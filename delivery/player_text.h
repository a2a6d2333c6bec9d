// Checks and escapes for index text (from a CDN or peers) written into the playlists and
// manifests the player reads: such text must never add a line, a tag, an attribute, an
// element or a key URI of its own.
#pragma once

#include <string>

namespace player_text {

// Text allowed inside a quoted HLS attribute value: no '"' and no control character. A
// null text counts as empty.
bool hlsQuotable(const char* text);
// Text allowed as an unquoted hexadecimal HLS value (IV): hexadecimal digits only.
bool hexDigits(const char* text);
// Base64 text (a data URI's payload): letters, digits, '+', '/', '-', '_' and '='.
bool base64Text(const char* text);
// A URI written as its own playlist line: not empty, no control character, and not
// starting with '#' (which would make it a tag).
bool uriLine(const char* text);
// The text for an XML attribute value: & < > " ' escaped.
std::string xmlAttr(const char* text);
// The same for a DASH template attribute, where '$' is written "$$".
std::string dashTemplate(const char* text);

}  // namespace player_text
