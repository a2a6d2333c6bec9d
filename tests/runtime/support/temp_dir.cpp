/*
 * Creates a uniquely named directory and deletes it through the shell on destruction. If creation
 * fails, the path stays empty and removal is skipped.
 */
#include "tests/runtime/support/temp_dir.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace qztest {

TempDir::TempDir() {
  char tmpl[] = "/tmp/qz_test_XXXXXX";
  const char* d = mkdtemp(tmpl);
  if (d) path_ = d;
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    const std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
  }
}

}  // namespace qztest
