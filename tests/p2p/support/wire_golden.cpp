/*
 * Turns whitespace-separated text tables into datagram bytes, expected tail fields and refusals,
 * and pins the wall clock behind time stamps. Both loaders read through data_lines, fill a
 * function-local static on the first call and hand out const references to it. Call
 * fix_golden_clock before producing stamped datagrams and release_golden_clock afterwards, since
 * the clock source is shared by the process.
 */
#include "tests/p2p/support/wire_golden.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "runtime/qz_time.h"

namespace qztest {

namespace {

// Reads two digits at a time: "0aff" gives 0x0A, 0xFF. An odd last digit is dropped, and a pair
// such as "zz" makes stoul throw.
std::vector<uint8_t> from_hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// The data lines of a generated file (comments and blank lines skipped); aborts
// the test binary when the file is missing.
std::vector<std::string> data_lines(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "%s missing\n", path.c_str());
    std::abort();
  }
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  return lines;
}

// 20,000 days after the epoch: a UTC midnight; plus the golden stamp.
uint64_t fixed_wall_us() { return (20000ull * 86400ull * 1000ull + kGoldenStamp) * 1000ull; }

}  // namespace

// The static is filled from the path of the first call; a later call with another path gets the
// same table.
const std::map<std::string, GoldenDatagram>& load_golden(const std::string& path) {
  static const std::map<std::string, GoldenDatagram> table = [&path] {
    std::map<std::string, GoldenDatagram> t;
    for (const std::string& line : data_lines(path)) {
      std::istringstream ls(line);
      std::string name, plain, masked, marks;
      ls >> name >> plain >> masked >> marks;
      GoldenDatagram g;
      g.plain = from_hex(plain);
      g.masked = from_hex(masked);
      if (marks != "-") {
        std::istringstream ms(marks);
        std::string m;
        while (std::getline(ms, m, ',')) {
          // A mark is width@offset, so "2@32" becomes width 2, offset 32.
          size_t at = m.find('@');
          g.lengths.push_back({std::stoi(m.substr(0, at)), static_cast<uint32_t>(std::stoul(m.substr(at + 1)))});
        }
      }
      t[name] = g;
    }
    return t;
  }();
  return table;
}

const std::vector<GoldenCut>& load_golden_cuts(const std::string& path) {
  static const std::vector<GoldenCut> table = [&path] {
    std::vector<GoldenCut> t;
    for (const std::string& line : data_lines(path)) {
      std::istringstream ls(line);
      GoldenCut c;
      std::string fields;
      ls >> c.name >> c.length >> fields;
      // The word "refused" stands in place of the field list, so fields stays empty.
      c.refused = fields == "refused";
      if (!c.refused) {
        std::istringstream fs(fields);
        std::string f;
        while (std::getline(fs, f, ',')) c.fields.push_back(f);
      }
      t.push_back(c);
    }
    return t;
  }();
  return table;
}

// The base is reset after the source is swapped, so that it is not left over from the real clock.
// The fixed time of day is 12345678 ms past midnight, 03:25:45.678.
void fix_golden_clock() {
  setenv("TZ", "UTC", 1);
  tzset();
  qz_set_wall_clock_source(fixed_wall_us);
  qz_reset_time_stamp_base();
}

void release_golden_clock() {
  qz_set_wall_clock_source(nullptr);
  qz_reset_time_stamp_base();
}

}  // namespace qztest
