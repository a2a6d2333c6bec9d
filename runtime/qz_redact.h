// Masks secrets before a text reaches a log line: values of tokens, passwords, keys and
// signatures in URLs, query-style start and setting texts ("tkn=...", "fkey=...") and header
// lines ("X-Token: ..."), and the user information of a URL.
#pragma once

#include <string>

// The text with every secret value replaced by "***"; null gives "".
std::string qz_redact_secrets(const char* text);
// Whether a parameter or header name names a secret (any letter case).
bool qz_is_secret_name(const char* name, size_t len);
