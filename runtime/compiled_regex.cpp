/*
 * Compiles and runs a small backtracking pattern language: sets, backslash classes, groups with
 * alternatives, greedy quantifiers, a leading '^', and '<' and '>' around captures. Compiling
 * checks the pattern and records atom lengths and links between alternatives, which the matcher
 * uses to jump instead of parsing again. A search tries start positions from left to right;
 * ranges, atoms and quantifiers call each other recursively and share the captures and a step
 * counter. The pattern text is not copied and captures point into the subject, so both must
 * outlive their use.
 */
#include "runtime/compiled_regex.h"

#include <cstring>

namespace {

// Stands for no upper bound. Parsed numbers are clamped to it after each digit, so long digit
// strings cannot overflow.
constexpr uint32_t kUnlimited = 1u << 30;

bool is_quantifier(char c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

bool in_class(char letter, uint8_t c) {
  bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z', digit = c >= '0' && c <= '9';
  // Setting bit 0x20 turns an upper-case letter into its lower-case form, so 'D' is looked up as
  // 'd'; matchAtom does the negation for upper case.
  switch (letter | 0x20) {
    case 'a':
      return lower || upper;
    case 'd':
      return digit;
    case 'h':
      return lower || upper || digit;
    case 'l':
      return lower;
    case 's':
      return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    case 'u':
      return upper;
    case 'w':
      return lower || upper || digit || c == '_';
    case 'x':
      return digit || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    default:
      return false;
  }
}

// strchr also finds the string's terminator, so a NUL has to be excluded separately.
bool is_class_letter(char c) { return std::strchr("adhlsuwxADHLSUWX", c) != nullptr && c != 0; }

// The bounds of the quantifier at q; returns its length.
int quantifier(const char* q, uint8_t len, uint32_t& lo, uint32_t& hi) {
  switch (*q) {
    case '*':
      lo = 0, hi = kUnlimited;
      return 1;
    case '+':
      lo = 1, hi = kUnlimited;
      return 1;
    case '?':
      lo = 0, hi = 1;
      return 1;
    default:
      break;
  }
  // {m}, {m,} or {m,n}: q[len - 1] is the closing brace.
  const char* p = q + 1;
  // For "{2,5}" the length is 5 and end is the brace: m reads 2, the comma is skipped and n reads
  // 5, so lo = 2 and hi = 5.
  const char* end = q + len - 1;
  uint64_t m = 0;
  while (p < end && *p >= '0' && *p <= '9') m = m * 10 + static_cast<uint64_t>(*p++ - '0'), m = m > kUnlimited ? kUnlimited : m;
  lo = static_cast<uint32_t>(m);
  if (p == end) {  // {m}
    hi = lo < 1 ? 1 : lo;
    return len;
  }
  ++p;  // the comma
  if (p == end) {  // {m,}
    hi = kUnlimited;
    return len;
  }
  uint64_t n = 0;
  bool digits = true;
  for (const char* d = p; d < end; ++d) {
    if (*d < '0' || *d > '9') digits = false;
    else n = n * 10 + static_cast<uint64_t>(*d - '0'), n = n > kUnlimited ? kUnlimited : n;
  }
  hi = !digits || n < 1 ? 1 : static_cast<uint32_t>(n);
  // An upper bound below the lower one counts as no bound.
  if (hi < lo) hi = kUnlimited;
  return len;
}

}  // namespace

bool tCompiledRegex::compile(const char* pattern) {
  // Clears valid as well, so any refusal below leaves an object whose search finds nothing.
  std::memset(this, 0, sizeof *this);
  if (!pattern) return false;
  const size_t n = std::strlen(pattern);
  if (n > static_cast<size_t>(kMaxPattern)) return false;
  patStart = pattern;
  patEnd = pattern + n;
  // Atom lengths and bracket matching; malformed patterns are refused.
  int stack[kMaxPattern];
  // Each character pushes at most one entry, so a stack as long as the longest pattern cannot
  // overflow.
  int top = 0;
  bool inSet = false;
  int setStart = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = pattern[i];
    atomLen[i] = 1;
    // Handled ahead of the set test, so an escaped ']' does not close a set and an escaped bracket
    // outside one opens nothing.
    if (c == '\\') {
      if (i + 1 >= n) return false;  // a trailing backslash
      atomLen[i] = 2;
      atomLen[i + 1] = 1;
      ++i;
      continue;
    }
    if (inSet) {
      // A ']' directly after '[' or "[^" is an ordinary member. In "[]a]" the one at index 1 is a
      // member and the one at index 3 closes the set, giving length 4.
      if (c == ']' && static_cast<int>(i) > setStart + 1 + (pattern[setStart + 1] == '^' ? 1 : 0)) {
        atomLen[setStart] = static_cast<uint8_t>(i - setStart + 1);
        inSet = false;
      }
      continue;
    }
    switch (c) {
      case '[':
        inSet = true;
        setStart = static_cast<int>(i);
        break;
      case '(':
        stack[top++] = static_cast<int>(i);
        break;
      case ')': {
        if (top == 0) return false;
        int open = stack[--top];
        atomLen[open] = static_cast<uint8_t>(i - open + 1);
        // Links: '(' and each '|' of this group point just past the next '|' or the ')'.
        int from = open;
        int depthHere = 0;
        // For "(a|bc)" the '(' at 0 gets link 3 and the '|' at 2 gets link 4, landing on 'b' and
        // just past the ')'. Escapes, sets and nested groups are passed over, since a '|' inside
        // them is not this group's.
        for (size_t k = open + 1; k <= i; ++k) {
          char d = pattern[k];
          if (d == '\\') {
            ++k;
            continue;
          }
          if (d == '[') {
            k += atomLen[k] - 1;
            continue;
          }
          if (d == '(') ++depthHere;
          if (d == ')' && depthHere > 0) {
            --depthHere;
            continue;
          }
          if ((d == '|' && depthHere == 0) || k == i) {
            altLink[from] = static_cast<uint8_t>(k + 1 - from);
            from = static_cast<int>(k);
          }
        }
        break;
      }
      case '{': {
        const char* close = std::strchr(pattern + i, '}');
        if (!close) return false;
        for (const char* d = pattern + i + 1; d < close; ++d)
          if (!((*d >= '0' && *d <= '9') || *d == ',')) return false;
        int commas = 0;
        for (const char* d = pattern + i + 1; d < close; ++d) commas += *d == ',';
        if (commas > 1) return false;
        atomLen[i] = static_cast<uint8_t>(close - (pattern + i) + 1);
        i = static_cast<size_t>(close - pattern);
        break;
      }
      case ']':
      case '}':
        return false;
      case '|':
        if (top == 0) return false;  // no alternation outside a group
        break;
      default:
        break;
    }
  }
  if (inSet || top != 0) return false;
  // A quantifier must follow an atom.
  size_t prev = n;
  // A '(' advances by one so that the group's inside is checked too. The last position seen in a
  // group is its ')', which is why a quantifier after a group is accepted.
  for (size_t i = 0; i < n; i += pattern[i] == '(' ? 1 : atomLen[i]) {
    if (is_quantifier(pattern[i])) {
      if (prev == n) return false;
      char pc = pattern[prev];
      if (pc == '<' || pc == '>' || pc == '|' || pc == '(' || is_quantifier(pc) || (prev == 0 && pc == '^'))
        return false;
    }
    prev = i;
  }
  valid = true;
  return true;
}

bool tCompiledRegex::tick() {
  // Nested quantifiers can make backtracking grow exponentially, so the whole search has one
  // budget. Once spent, the flag stays set and the recursion unwinds with failures until the next
  // search clears it.
  if (++steps > kMaxSteps) exhausted = true;
  return !exhausted;
}

bool tCompiledRegex::setHas(const char* p, uint8_t c) const {
  // p is the '['; the set's characters run to its closing ']'.
  const char* end = p + atomLen[p - patStart] - 1;
  const char* q = p + 1;
  bool negate = *q == '^';
  if (negate) ++q;
  bool hit = false;
  while (q < end && !hit) {
    uint8_t first;
    // An escape in a set stands for the next character itself, so "\d" here is just 'd', not the
    // digit class.
    if (*q == '\\' && q + 1 < end) {
      first = static_cast<uint8_t>(q[1]);
      q += 2;
    } else {
      first = static_cast<uint8_t>(*q++);
    }
    if (c == first) hit = true;
    // A hyphen forms a range with the character before it (a backwards range holds only
    // that first character).
    if (q + 1 < end && *q == '-') {
      uint8_t last = static_cast<uint8_t>(q[1] == '\\' && q + 2 < end ? q[2] : q[1]);
      q += q[1] == '\\' && q + 2 < end ? 3 : 2;
      if (c >= first && c <= last) hit = true;
    }
  }
  return hit != negate;
}

// One atom at p against the subject at s: the characters it takes, or -1.
int tCompiledRegex::matchAtom(const char* p, const char* s) {
  if (!tick()) return -1;
  const char c = *p;
  if (c == '(') {
    // The first alternative that matches by itself.
    const char* close = p + atomLen[p - patStart] - 1;
    const char* from = p;
    while (from < close) {
      const char* next = from + altLink[from - patStart];
      const char* altEnd = next - 1;  // the '|' or the ')' after this alternative
      int r = matchRange(from + 1, altEnd, s);
      // The choice is final: for "(a|ab)c" on "abc" the group takes 'a', 'c' then fails against
      // 'b', and "ab" is not tried from here.
      if (r >= 0) return r;
      if (exhausted) return -1;
      from = altEnd;
    }
    return -1;
  }
  // Comes after the group case because a group may match nothing at the subject's end, while every
  // other atom needs a character.
  if (s >= subjectEnd) return -1;
  const uint8_t x = static_cast<uint8_t>(*s);
  switch (c) {
    case '.':
      return 1;
    case '[':
      return setHas(p, x) ? 1 : -1;
    case '\\': {
      char e = p[1];
      if (is_class_letter(e)) {
        bool in = in_class(e, x);
        return (e >= 'A' && e <= 'Z' ? !in : in) ? 1 : -1;
      }
      return x == static_cast<uint8_t>(e) ? 1 : -1;
    }
    default:
      return x == static_cast<uint8_t>(c) ? 1 : -1;
  }
}

// The atom at p quantified by q, then the rest of the range: greedy, backtracking on the
// count. Returns the characters taken by the repetitions and the rest, or -1.
int tCompiledRegex::matchQuantified(const char* p, const char* q, const char* pe, const char* s) {
  uint32_t lo = 0, hi = 0;
  const char* rest = q + quantifier(q, atomLen[q - patStart], lo, hi);
  const char* pos = s;
  const char* bestPos = nullptr;
  int bestRest = -1;
  uint8_t savedCount = captureCount;
  Capture saved[kMaxCaptures];
  // Each try of the rest starts from the captures the repetitions left; the winner's
  // are put back at the end.
  auto tryRest = [&]() {
    Capture reps[kMaxCaptures];
    const uint8_t repsCount = captureCount;
    std::memcpy(reps, captures, sizeof reps);
    int r = matchRange(rest, pe, pos);
    if (r >= 0) {
      bestPos = pos;
      bestRest = r;
      std::memcpy(saved, captures, sizeof saved);
      savedCount = captureCount;
    }
    // Undoes what the rest captured, so the next repetition starts from the captures of the
    // repetitions alone.
    std::memcpy(captures, reps, sizeof reps);
    captureCount = repsCount;
  };
  uint32_t count = 0;
  if (lo == 0) tryRest();
  // The rest is tried after each allowed count, and a later success replaces an earlier one, so
  // the largest workable count wins. For "a*ab" on "aab", counts 0 and 2 fail but count 1 leaves
  // "ab", giving 1 + 2 = 3.
  while (count < hi && pos < subjectEnd && !exhausted) {
    int k = matchAtom(p, pos);
    if (k < 0) break;
    pos += k;
    ++count;
    if (count >= lo) tryRest();
    if (k == 0) break;  // an atom that takes nothing would repeat for ever
  }
  if (exhausted || !bestPos) return -1;
  // The captures of the try that won.
  std::memcpy(captures, saved, sizeof saved);
  captureCount = savedCount;
  return static_cast<int>(bestPos - s) + bestRest;
}

int tCompiledRegex::matchRange(const char* p, const char* pe, const char* s) {
  ++depth;
  const uint8_t countAtStart = captureCount;
  Capture before[kMaxCaptures];
  std::memcpy(before, captures, sizeof before);
  const char* const s0 = s;
  int result = -1;
  for (;;) {
    if (!tick()) break;
    if (p >= pe) {
      result = static_cast<int>(s - s0);
      break;
    }
    if (*p == '<') {
      // An open capture has a null end until its '>' or the end of the range closes it. Once the
      // array is full, further ones are not recorded.
      if (captureCount < kMaxCaptures) captures[captureCount++] = {s, nullptr};
      ++p;
      continue;
    }
    if (*p == '>') {
      // Closes the most recently opened capture still open.
      for (int i = captureCount - 1; i >= 0; --i)
        if (!captures[i].end) {
          captures[i].end = s;
          break;
        }
      ++p;
      continue;
    }
    // Only stepped over here; search enforces the anchor by trying just the first position. A '^'
    // anywhere else is matched as a literal.
    if (*p == '^' && p == patStart) {
      ++p;
      continue;
    }
    const char* next = p + atomLen[p - patStart];
    if (next < pe && is_quantifier(*next)) {
      int r = matchQuantified(p, next, pe, s);
      if (r >= 0) {
        s += r;
        result = static_cast<int>(s - s0);
      }
      // matchQuantified has already matched everything up to pe, or failed, so nothing is left for
      // this loop.
      break;
    }
    int k = matchAtom(p, s);
    if (k < 0) break;
    s += k;
    p = next;
  }
  if (result < 0) {
    // Captures opened or closed in a failed branch are as they were.
    captureCount = countAtStart;
    // Restoring the count alone is not enough: a '>' in this range may have closed a capture
    // opened by an outer one.
    std::memcpy(captures, before, sizeof before);
  } else {
    // A capture left open ends where this range ends, so one opened inside a group cannot reach
    // past that group.
    for (int i = countAtStart; i < captureCount; ++i)
      if (!captures[i].end) captures[i].end = s0 + result;
  }
  --depth;
  return result;
}

const char* tCompiledRegex::search(const char* subject, int& len) {
  const int given = len;
  len = -1;
  if (!valid || !subject) return nullptr;
  const size_t whole = std::strlen(subject);
  // A positive len shortens the subject; zero or less means all of it. The subject must be
  // NUL-terminated even when len is given, because strlen runs first.
  subjectEnd = subject + (given > 0 && static_cast<size_t>(given) < whole ? static_cast<size_t>(given) : whole);
  steps = 0;
  exhausted = false;
  captureCount = 0;
  if (patStart == patEnd) {
    len = 0;
    return subject;
  }
  const bool anchored = *patStart == '^';
  const char* firstEmpty = nullptr;
  for (const char* s = subject; s < subjectEnd; ++s) {
    captureCount = 0;
    int r = matchRange(patStart, patEnd, s);
    if (exhausted) return nullptr;
    if (r > 0) {
      len = r;
      return s;
    }
    // An empty match is only a fallback, as a longer one further right is preferred: "a*" on
    // "baab" notes index 0, then returns index 1 with length 2.
    if (r == 0 && !firstEmpty) firstEmpty = s;
    if (anchored) break;
  }
  // No match of at least one character: the first place an empty match fits, which for
  // an anchored pattern can only be the subject's start.
  const char* at = firstEmpty;
  // The loop stops short of the subject's end, where an empty match may still fit.
  if (!at && (!anchored || subjectEnd == subject)) at = subjectEnd;
  if (!at) return nullptr;
  captureCount = 0;
  // Repeated because later attempts have replaced the captures. It draws on the same step budget,
  // so it can still run out.
  int r = matchRange(patStart, patEnd, at);
  if (r < 0 || exhausted) return nullptr;
  len = r;
  return at;
}

void regex_compile(tCompiledRegex* re, const char* pattern) {
  // The result is dropped; a refused pattern shows up later as a search that returns null with
  // length -1.
  if (re) re->compile(pattern);
}

// Nothing to release: compiling allocates nothing and the pattern text stays with the caller.
void regex_free(tCompiledRegex*) {}

const char* regex_search(tCompiledRegex* re, const char* subject, int* len) {
  int dummy = 0;
  int& l = len ? *len : dummy;
  if (!re) {
    l = -1;
    return nullptr;
  }
  return re->search(subject, l);
}

const char* regex_search_once(const char* pattern, const char* subject, int* len) {
  // The captures vanish with this local object, but the returned pointer leads into the subject
  // and stays usable.
  tCompiledRegex re;
  re.compile(pattern);
  return regex_search(&re, subject, len);
}

int regex_capture_total(const tCompiledRegex* re) { return re ? re->captureCount : 0; }

bool regex_capture_isvalid(const tCompiledRegex* re, int index) {
  if (!re || index < 0 || index >= tCompiledRegex::kMaxCaptures || index >= re->captureCount) return false;
  const tCompiledRegex::Capture& c = re->captures[index];
  return c.start && c.end && c.end >= c.start;
}

const char* regex_capture_get_string_test(const tCompiledRegex* re, int index, int* len) {
  if (!regex_capture_isvalid(re, index)) {
    if (len) *len = 0;
    return nullptr;
  }
  if (len) *len = static_cast<int>(re->captures[index].end - re->captures[index].start);
  // Points into the subject and is not terminated at the capture's end, so callers must use the
  // length.
  return re->captures[index].start;
}

char* regex_capture_get_string(const tCompiledRegex* re, int index, char* buf, int* len) {
  int n = 0;
  const char* p = regex_capture_get_string_test(re, index, &n);
  if (!p || !buf || !len || *len < 0) return nullptr;
  const int copy = n < *len ? n : *len;
  std::memcpy(buf, p, static_cast<size_t>(copy));
  // A terminator is added only if there is room: with *len = 8 a 3-character capture gets one,
  // while 8 or more characters fill the buffer without it.
  if (copy < *len) buf[copy] = 0;
  *len = copy;
  return buf;
}

uint64_t regex_capture_get_uint64(const tCompiledRegex* re, int index, uint64_t def) {
  int n = 0;
  const char* p = regex_capture_get_string_test(re, index, &n);
  if (!p) return def;
  uint64_t v = 0;
  for (int i = 0; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
    uint64_t d = static_cast<uint64_t>(p[i] - '0');
    // Tests before multiplying, so a value too large sticks at UINT64_MAX instead of wrapping.
    // Reading stops at the first non-digit: "12ab" gives 12, and a valid capture without leading
    // digits gives 0, not def.
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}
