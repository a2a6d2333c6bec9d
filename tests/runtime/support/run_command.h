// Runs a shell command and returns what it printed on its standard output.
#pragma once

#include <cstdio>
#include <string>

namespace qztest {

// `ok`, when given, tells whether the command exited with status 0.
inline std::string run_command(const std::string& cmd, bool* ok = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    if (ok) *ok = false;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (ok) *ok = status == 0;
  return out;
}

}  // namespace qztest
