// A small backtracking regular-expression matcher for NUL-terminated byte strings, with
// its own syntax: captures are marked with angle brackets, groups hold alternatives, and
// the compiled form is a fixed record without heap memory.
//
// Syntax: '.' any character; [set] with ranges, '^' negation and '\' literals; (a|b)
// groups; '*', '+', '?' and {m,n} after an atom; '<' opens and '>' closes a capture
// (at most ten); '^' first anchors at the subject start; \a \d \h \l \s \u \w \x classes
// and their upper-case complements; '\' before anything else makes it literal.
//
// Hostile patterns and subjects are bounded: a malformed or over-long pattern is refused
// at compile (every search then fails), and a search gives up after kMaxSteps matching
// steps instead of backtracking without end.
#pragma once

#include <cstdint>

struct tCompiledRegex {
  static constexpr int kMaxPattern = 255;
  static constexpr int kMaxCaptures = 10;
  static constexpr uint32_t kMaxSteps = 1000000;

  struct Capture {
    const char* start;
    const char* end;  // null while not closed
  };

  const char* patStart;
  const char* patEnd;
  const char* subjectEnd;
  uint8_t atomLen[256];
  uint8_t altLink[256];
  uint8_t depth;
  uint8_t captureCount;
  Capture captures[kMaxCaptures];
  bool valid;       // the pattern compiled
  uint32_t steps;   // matching steps of the current search
  bool exhausted;   // the current search passed kMaxSteps

  // Clears the record and compiles pattern; false (and every search fails) when it is
  // null, longer than 255 characters or malformed.
  bool compile(const char* pattern);
  // The first match in subject (ending at its NUL, or after len characters when len is
  // positive and shorter): its start, with len set to its length; null and len -1 when
  // nothing matches or the step limit is passed.
  const char* search(const char* subject, int& len);

 private:
  int matchRange(const char* p, const char* pe, const char* s);
  int matchAtom(const char* p, const char* s);
  int matchQuantified(const char* p, const char* q, const char* pe, const char* s);
  bool setHas(const char* p, uint8_t c) const;
  bool tick();
};

void regex_compile(tCompiledRegex* re, const char* pattern);
void regex_free(tCompiledRegex* re);
const char* regex_search(tCompiledRegex* re, const char* subject, int* len);
const char* regex_search_once(const char* pattern, const char* subject, int* len);
int regex_capture_total(const tCompiledRegex* re);
bool regex_capture_isvalid(const tCompiledRegex* re, int index);
// The captured text in the subject and its length; null when not valid.
const char* regex_capture_get_string_test(const tCompiledRegex* re, int index, int* len);
// Copies at most *len (the capacity) bytes and a NUL when fewer were copied; *len gets
// the bytes copied. Null when not valid.
char* regex_capture_get_string(const tCompiledRegex* re, int index, char* buf, int* len);
// The decimal number at the capture's start (saturating); def when not valid, 0 when the
// capture is empty or does not start with a digit.
uint64_t regex_capture_get_uint64(const tCompiledRegex* re, int index, uint64_t def);
