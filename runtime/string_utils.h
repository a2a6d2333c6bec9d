// Text helpers over NUL-terminated byte texts: the engine's own number rules, tokenising
// with quotes, comparisons with optional letter-case folding, address and date texts, URL
// percent coding and small in-place edits. Letters are ASCII, a blank is ' ', bytes unsigned.
//
// Functions ending in "_unSafe"/"_unsafe" return a per-thread scratch text, valid until the
// same thread's next such call.
#pragma once

#include <cstdint>

struct qz_pool_t;
struct qz_sock_addr;
class vs_vector;

class StringUtils {
 public:
  StringUtils() = delete;

  // ---- numbers ----
  // Unsigned number after blanks and tabs. base 0: "0x"/"0X" then hexadecimal, else decimal;
  // base 16: hexadecimal; other bases: decimal. No sign. Only an empty text (or nothing after
  // "0x") gives `def`; a leading non-digit gives 0. A value past the unsigned long range
  // saturates at all ones. `end`: null when the text ended right after the number, else the
  // next character, moved past blanks and tabs. A null text gives `def`.
  static long strtol(const char* text, long def = 0, const char** end = nullptr, int base = 0);
  // Signed 64-bit: blanks, optional '-', then hexadecimal ("0x" or base 16) or decimal.
  // Saturates at the int64 range. `def` only for a null text.
  static int64_t strtoul64(const char* text, int64_t def = 0, const char** end = nullptr,
                           int base = 0);
  // Integer part as strtol (base 0), then an optional '.' and fraction. No sign.
  static double strtodouble(const char* text, const char** end = nullptr);
  // Host-order IPv4 number of a dotted quad; blanks are skipped anywhere. Four parts of at
  // most 255 are required: anything else gives 0 with `end` at the text's start, so no
  // address is ever made up from a malformed one.
  static uint32_t StrtoIP(const char* text, const char** end = nullptr);
  // The last run of decimal digits in the text; 0xFFFFFFFF when there is none, or when it
  // does not fit 32 bits.
  static uint32_t getTsIdxFromUri(const char* text);
  // Local date "Y-M-D" with an optional blank or 'T' and "h:m:s", as epoch seconds; 0 when
  // malformed.
  static uint32_t datetime_strtol(const char* text);

  // ---- formatting ----
  // Base 2..16 (others mean 10), NUL-terminated; return buf.
  static char* ulong_to_str(uint32_t value, char* buf, int base = 10, bool upper = false);
  static char* ul64tostr(uint64_t value, char* buf, int base = 10, bool upper = false);
  static const char* ul64tostr_unsafe(uint64_t value, int base = 10, bool upper = false);
  // "a.b.c.d" of a host-order address (buf: 16 bytes); "a.b.c.d:port" (buf: 32 bytes).
  static char* IPtoStr(uint32_t ip, char* buf);
  static char* AddrToStr(uint32_t ip, uint16_t port, char* buf);
  static const char* AddrToStr_unSafe(const qz_sock_addr& addr);
  // Local time texts (buf: 32 and 64 bytes).
  static char* datetime_ltostr(uint32_t seconds, char* buf, bool withDate, bool withTime);
  static char* datetime_mstostr(uint64_t ms, char* buf);

  // ---- comparing and searching ----
  // Up to n characters; null sorts last; without caseSensitive letters fold.
  static int strncmp(const char* a, const char* b, int n, bool caseSensitive);
  // Non-empty prefix matching in full, ending at or before `limit` when given.
  static bool startsWith(const char* text, const char* limit, const char* prefix,
                         bool skipBlanks);
  // First match of pattern's first m characters (0: all) within text's first n (0: all).
  static const char* strnstr(const char* text, const char* pattern, int n = 0, int m = 0,
                             bool ignoreCase = false);
  // Last match starting at or before text + from (from < 0: the last character).
  static const char* str_r_str(const char* text, const char* pattern, int from = -1,
                               bool ignoreCase = false);
  // Occurrences of c; -1 for a null or empty text.
  static int charsInStr(const char* text, char c);
  static const char* search_char(const char* text, char c);
  // First '"', '\'' or NUL; a backslash before a single quote skips the pair.
  static const char* search_quote(const char* text);

  // ---- tokenising and trimming ----
  // Splits at sep into at most max items (offsets from text in starts, lengths in lens);
  // items lose surrounding blanks; a quoted stretch keeps separators. Stops at `stop`, the
  // NUL, `limit` characters (0: 20 MiB), or at the separator after the max-th item. Returns
  // where scanning stopped, null for a null or empty text. See string_utils.cpp.
  static const char* split_string(const char* text, char sep, int* starts, int* lens, int max,
                                  int* count, int limit = 0, char stop = '\0');
  // Text after leading blanks; outLen: up to the last character that is not a blank, CR or
  // LF, within len characters (len < 0: to the NUL).
  static const char* get_string_attr(const char* text, int len, int* outLen);
  // Copies at most min(len, cap - 1) characters of text + offset and always terminates.
  static void get_string(const char* text, char* dst, int offset, int len, int cap);
  // Copies until NUL, stop or size - 1 characters; always terminates (size >= 1); next: the
  // position in src where copying stopped. Returns the characters copied.
  static int strcpy_s(char* dst, const char* src, int size, char stop = '\0',
                      const char** next = nullptr);
  // A NUL-terminated copy of the text (or of its first n > 0 characters), zero-filled from
  // the arena, or without one by mallocEx (freed with free_ex). Null when memory fails.
  static char* strmalloc(const char* text, int n = 0, qz_pool_t* pool = nullptr);
  static char* strdup(const char* text);
  // After the next LF, or the NUL; null for null.
  static const char* skip_to_line_end(const char* text);
  // Start of the first line that is not a comment (';' or "//" after blanks and tabs).
  static const char* skip_note_line(const char* text);
  // Removes comment lines in place; len receives the remaining length.
  static void reject_note_line(char* text, int* len);
  static void fileter_char(char* buf, char c);
  static void replace_char(char* buf, char from, char to);
  static char* reverse(char* text, int len = -1);
  static char* toLower(char* buf);
  static char* toUper(char* buf);
  static const char* get_short_filename(const char* path);
  // dir + '/' + name (leading slashes dropped) + '/', at most cap characters (0: 9,999,999).
  static char* safe_combine_dir(char* buf, const char* dir, const char* name, int* len,
                                int cap);

  // ---- addresses ----
  // "a.b.c.d<portSep>port" items joined by itemSep appended to a vector of qz_sock_addr;
  // returns how many. A malformed address or a missing port separator ends the list; a port
  // past 16 bits drops its item. skipBad also drops unspecified, broadcast, loopback
  // (127/8), multicast and reserved addresses and port 0.
  static int hosts_to_addrs(const char* text, vs_vector& vector, char itemSep, char portSep,
                            bool skipBad);
  // The same into an array of at most count addresses.
  static int hosts_to_addrs(const char* text, qz_sock_addr* array, int count, char itemSep,
                            char portSep, bool skipBad);

  // ---- URL coding ----
  // Unreserved characters copied, blank to '+', others "%XX". Returns the characters
  // written, or -1 when the output does not hold the whole text.
  static int url_encode(const char* text, int len, char* buf, int cap);
  // '+' to blank, "%%" and "%25" to '%', "%xx" to the byte. Returns the characters written,
  // -1 for a bad escape.
  static int url_decode(const char* text, int len, char* buf, int cap);

  // ---- protected login texts ----
  // The text's bytes under qz_aes_encrypt(password), as URL-safe base64 without '=' padding.
  // A new text freed with free_ex; null for a null argument or exhausted memory.
  static char* aesEncryptAndBase64Encode(const char* password, const char* text);
  // The reverse, NUL-terminated.
  static char* base64DecodeAndAesDecrypt(const char* password, const char* text);

  // ---- stored constant texts ----
  // Descrambles with the five-word decoder table; returns the characters written.
  static int decode_string(const char* src, char* dst, int n);
};
