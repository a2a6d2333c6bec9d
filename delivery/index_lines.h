// The line cutter shared by the index readers (HLS, RPD, MPT, MPQ and the index maps).
#pragma once

#include <cstdint>
#include <string>

// Cuts a text into lines: a line runs up to and including the next line feed, or to the
// NUL. With a limit, reading stops before the line whose bytes would pass it. Lines are
// trimmed (leading blanks; trailing CR, LF and blanks); empty lines are skipped and not
// numbered. Without a limit the text must be NUL-terminated. With one, nothing at or past
// the limit is read, except the byte at the limit when the last line has no line feed
// within it: that byte tells a line that ends there (a NUL) from one that goes on past it.
class IndexLines {
 public:
  IndexLines(const char* text, unsigned limit);

  // The next non-empty line: its start and its end (one past the last kept character).
  bool next(const char*& line, const char*& end);
  // Number of the line last returned, from 0.
  unsigned lineNo() const { return lineNo_ - 1; }
  // Bytes of all lines so far, line feeds included.
  unsigned consumed() const { return pos_; }

  // True when the line begins, after blanks and tabs, with the whole prefix within the line.
  static bool starts(const char* line, const char* end, const char* prefix);
  // Position after the first `c` of the line, or `end` when it has none.
  static const char* after(const char* line, const char* end, char c);
  // What a log line may show of an index line: its number and at most `max` characters,
  // secrets masked. Reads only [line, end).
  static std::string excerpt(unsigned lineNo, const char* line, const char* end, unsigned max = 80);

 private:
  const char* text_;
  unsigned limit_;
  unsigned pos_;
  unsigned lineNo_;
};
