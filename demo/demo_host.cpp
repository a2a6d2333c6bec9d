// A small C++ host: drives the engine library through its flat API only.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/engine_api.h"
#include "runtime/engine_version.h"

int main(int argc, char** argv) {
  std::string work = argc > 1 ? argv[1] : ".";
  std::printf("demo host, work directory %s\n", work.c_str());

  int rc = init(work.c_str(), nullptr);
  std::printf("init: %d (isInit %d)\n", rc, isInit());
  if (rc != 0) return 1;
  std::printf("engine version: %s\n", getVersion());
  std::printf("version number: %u, text %s\n", static_cast<unsigned>(getEngineVerU16()), getEngineVer());

  setParam("idR=5,30,100&loghost=2:127.0.0.1:40000");
  std::printf("network state: %d\n", setNetworkState(1, "192.168.1.20"));
  setRunningMode(0);
  setTransMask(-1);

  setParam("wkm=2");
  std::printf("switched to VOD work mode\n");
  setParam("wkm=1");
  std::printf("switched back to live work mode\n");
  std::printf("download speed of channel 1: %d\n", getDownSpeed(1));

  rc = uninit();
  std::printf("uninit: %d (isInit %d)\n", rc, isInit());
  if (rc != 0) return 1;

  // As an application does when the user comes back: the same process starts it again.
  rc = init(work.c_str(), nullptr);
  std::printf("init again: %d (isInit %d)\n", rc, isInit());
  setParam("wkm=2");
  setParam("wkm=1");
  int down = uninit();
  std::printf("uninit: %d (isInit %d)\n", down, isInit());
  return rc == 0 && down == 0 ? 0 : 1;
}
