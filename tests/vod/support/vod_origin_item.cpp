/*
 * Has a Python script make a VOD item and turns the key=value lines it prints into the item's
 * fields. Failure is told through the error text alone, set when the script exits non-zero or
 * names no index, so callers check ok() before they use the rest. The index text is read from disk
 * again on each request.
 */
#include "tests/vod/support/vod_origin_item.h"

#include <cstdlib>
#include <sstream>

#include "tests/delivery/support/media_fixtures.h"

namespace qztest {

namespace {

// Drops empty entries: "a,,b," gives a and b, and an empty text gives an empty list.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; std::getline(in, w, ',');)
    if (!w.empty()) out.push_back(w);
  return out;
}

}  // namespace

std::string VodOriginItem::indexText() const {
  const std::vector<uint8_t> b = read_file(dir + "/" + index);
  return std::string(b.begin(), b.end());
}

VodOriginItem make_vod_origin_item(const std::string& kind, const std::string& dir, const std::string& work,
                                   int seconds, const std::string& segmentsDir) {
  VodOriginItem item;
  int status = 0;
  // Standard error is folded into the output so that a failed run's messages become the error
  // text. The paths stand in single quotes for the shell and must hold none themselves.
  const std::string out = run_command("python3 '" + std::string(QZ_SOURCE_DIR) + "/tests/origin/vod_items.py' --lines --kind " +
                                          kind + " --out '" + dir + "' --work '" + work + "' --seconds " +
                                          std::to_string(seconds) +
                                          (segmentsDir.empty() ? "" : " --segments '" + segmentsDir + "'") + " 2>&1",
                                      &status);
  if (status != 0) {
    item.error = out.empty() ? "python3 is needed" : out;
    return item;
  }
  std::map<std::string, std::string> v;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first equals sign, so a value may hold more of them: "source=a=b" gives the
    // value "a=b". Lines without one are passed over.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // A key that was not printed reads as empty text, which the number conversions below turn into
  // 0.
  item.kind = v["kind"];
  item.dir = v["dir"];
  item.index = v["index"];
  item.source = v["source"];
  item.solution = std::atoi(v["solution"].c_str());
  item.blocks = static_cast<uint32_t>(std::strtoul(v["blocks"].c_str(), nullptr, 10));
  item.blockSize = static_cast<uint32_t>(std::strtoul(v["block_size"].c_str(), nullptr, 10));
  item.size = std::strtoull(v["size"].c_str(), nullptr, 10);
  item.duration = std::atof(v["duration"].c_str());
  item.segments = split(v["segments"]);
  for (const std::string& b : split(v["first_blocks"])) item.firstBlocks.push_back(static_cast<uint32_t>(std::atoi(b.c_str())));
  if (item.index.empty()) item.error = "no item: " + out;
  return item;
}

}  // namespace qztest
