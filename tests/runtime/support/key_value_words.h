// The key=value words of a report line ("result viewer=1 bytes=..."), as the demo viewers
// and scripts print them; words without '=' are left out.
#pragma once

#include <map>
#include <sstream>
#include <string>

namespace qztest {

inline std::map<std::string, std::string> key_value_words(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) {
    const size_t eq = w.find('=');
    if (eq != std::string::npos) out[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return out;
}

}  // namespace qztest
