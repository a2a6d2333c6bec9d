// A tiny host: starts the runtime and writes log lines in the engine's own format.
#include <cstdio>

#include "runtime/alloc.h"
#include "runtime/log.h"

int main(int argc, char** argv) {
  const char* work = argc > 1 ? argv[1] : ".";
  std::printf("demo host, work directory %s\n", work);
  QZ_LOG_LEVEL_RECORD(6, "demo host started, work path %s", work);
  set_app_platform(2);
  QZ_LOG_LEVEL_ERR(1, "an error line at level %d", 1);
  void* p = mallocEx(1024, "alloc", 3, 0);
  free_ex(p);
  QZ_LOG_LEVEL_RECORD(6, "demo host done");
  return 0;
}
