// The settings "cacheKey" and "cacheIv": the key and initial counter block of the VOD disk
// cache's cipher, each as 32 hexadecimal digits. Left unset, the built-in values apply, so
// caches written before stay readable. Values are secrets: nothing here logs them.
#pragma once

// Setters of the setting table; a value that is not exactly 32 hex digits changes nothing.
void set_cache_key_param(const char* value);
void set_cache_iv_param(const char* value);
