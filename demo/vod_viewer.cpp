// A viewer of one VOD item: a C++ host that plays an MPT item through the engine library's
// flat API in proxy mode, as an application does. It opens the VOD work mode with its
// "vodInit" text, optionally asks the VOD tracker for the item's play information first
// (requestVodInfoToPlay; the answer's start text, event 8197, goes before its own), starts
// the item with startVodChannel, opens its player buffer and reads the item from the
// engine's local HTTP server. It reports on standard output, one line per item:
//
//   info t=<ms> chan=<play-information channel> bytes=<length of the start text it gave>
//   ready t=<ms> chan=<id> url=<player URL> port=<local HTTP port>
//   event t=<ms> code=<n> name=<text|-> value=<text|->   (8197's texts carry the item's keys: lengths only)
//   fetch range=<bytes|all> status=<n> bytes=<n> sha1=<hex> first_byte_ms=<ms> ms=<ms> whole=<0|1>
//   summary cpu_ms=<CPU time of the process> run_ms=<t at the summary>
//
// t counts milliseconds from the engine's start. After its fetches it holds the item open
// for --seconds (for other players), until "quit" on standard input or its pipe closes, or
// SIGINT/SIGTERM; it always stops the item and the engine.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo/timed_fetch.h"
#include "demo/viewer_report.h"
#include "engine/chan_api.h"
#include "engine/engine_api.h"
#include "engine/front_receiver.h"

namespace {

constexpr int kPlayInfo = 8197;  // the play information came: its start text is the value

using demo::say;
using demo::since_start;
using demo::word;

std::string ms_text(double ms) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", ms);
  return b;
}

class Host : public CFrontReceiver {
 public:
  void onEvent(int chan, int code, const char* name, const char* value) override {
    const bool secret = code == kPlayInfo;
    say("event t=" + std::to_string(since_start()) + " chan=" + std::to_string(chan) + " code=" + std::to_string(code) +
        " name=" + (secret ? std::to_string(name ? std::strlen(name) : 0) + "B" : word(name)) +
        " value=" + (secret ? std::to_string(value ? std::strlen(value) : 0) + "B" : word(value)));
    if (!secret) return;
    // The start text is whichever of the two holds the item's "chan".
    std::string text = value != nullptr && std::strstr(value, "chan=") != nullptr ? value : (name ? name : "");
    std::lock_guard<std::mutex> hold(mu_);
    info_ = text;
    got_.notify_all();
  }
  // The play information's start text, or empty when none came within `seconds`.
  std::string waitPlayInfo(int seconds) {
    std::unique_lock<std::mutex> hold(mu_);
    got_.wait_for(hold, std::chrono::seconds(seconds), [this] { return !info_.empty() || demo::stop_asked().load(); });
    return info_;
  }

 private:
  std::mutex mu_;
  std::condition_variable got_;
  std::string info_;
};

struct Options {
  std::string work, init, start, info;
  std::vector<std::string> fetches;
  double seconds = 0;
  uint16_t httpPort = 0;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](std::string& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--work" && next(o.work)) continue;
    if (a == "--init" && next(o.init)) continue;
    if (a == "--start" && next(o.start)) continue;
    if (a == "--info" && next(o.info)) continue;
    if (a == "--fetch" && next(v)) {
      o.fetches.push_back(v);
      continue;
    }
    if (a == "--seconds" && next(v)) {
      o.seconds = std::atof(v.c_str());
      continue;
    }
    if (a == "--http-port" && next(v)) {
      o.httpPort = uint16_t(std::atoi(v.c_str()));
      continue;
    }
    return false;
  }
  return !o.work.empty() && !o.start.empty();
}

// The value of `key` in a start text ("a=1&b=2"), or 0.
uint64_t number_of(const std::string& text, const std::string& key) {
  const std::string amp = "&" + text;
  const size_t at = amp.find("&" + key + "=");
  return at == std::string::npos ? 0 : std::strtoull(amp.c_str() + at + key.size() + 2, nullptr, 10);
}

// Waits `seconds` (forever when negative) or until asked to quit.
void hold_for(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  while (!demo::stop_asked().load() && (seconds < 0 || std::chrono::steady_clock::now() < end))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: vod_viewer --work DIR --start TEXT [--init VODINIT] [--info TEXT] [--fetch all|FROM-[TO]]... "
                 "[--seconds S (-1: until quit)] [--http-port P]\n");
    return 2;
  }
  demo::watch_stop();
  apiSetGetHttpPort(o.httpPort != 0 ? o.httpPort : demo::free_port());
  demo::start_clock();
  if (init(o.work.c_str(), nullptr) != 0) {
    std::fprintf(stderr, "vod_viewer: the engine did not start\n");
    return 1;
  }
  if (!o.init.empty()) setParam(("vodInit=" + o.init).c_str());
  setParam("wkm=2");
  Host host;
  int rc = 0;
  int chan = 0;
  std::string start = o.start;
  if (!o.info.empty()) {
    const int rq = requestVodInfoToPlay(o.info.c_str(), nullptr, 1, &host);
    const std::string text = rq > 0 ? host.waitPlayInfo(60) : std::string();
    if (rq > 0) stopChannel(rq);
    if (text.empty()) {
      std::fprintf(stderr, "vod_viewer: no play information came (%d)\n", rq);
      rc = 1;
    } else {
      say("info t=" + std::to_string(since_start()) + " chan=" + std::to_string(rq) +
          " bytes=" + std::to_string(text.size()));
      // The engine's answer first: the host's own keys never override it.
      start = text + "&" + o.start;
    }
  }
  if (rc == 0) {
    chan = startVodChannel(start.c_str(), nullptr, 1, &host);
    if (chan <= 0) {
      std::fprintf(stderr, "vod_viewer: the item did not start (%d)\n", chan);
      rc = 1;
    }
  }
  if (rc == 0) {
    const uint32_t blockSize = static_cast<uint32_t>(number_of(start, "usize"));
    const uint64_t size = number_of(start, "fsize");
    apiBufferInitChan(chan, blockSize, size, 1, 0, "", 0);
    const uint16_t port = static_cast<uint16_t>(apiSetGetHttpPort(0));
    const std::string path = "/" + std::to_string(chan) + "/item.mp4";
    say("ready t=" + std::to_string(since_start()) + " chan=" + std::to_string(chan) + " url=http://127.0.0.1:" +
        std::to_string(port) + path + " port=" + std::to_string(port));
    for (const std::string& f : o.fetches) {
      if (demo::stop_asked().load()) break;
      const demo::TimedFetch r = demo::timed_fetch(port, path, f == "all" ? std::string() : f);
      say("fetch range=" + f + " status=" + std::to_string(r.status) + " bytes=" + std::to_string(r.bytes) +
          " sha1=" + r.sha1 + " first_byte_ms=" + ms_text(r.firstByteMs) + " ms=" + ms_text(r.totalMs) +
          " whole=" + (r.whole ? "1" : "0"));
    }
    hold_for(o.seconds);
    stopChannel(chan);
    apiBufferCloseChan(chan);
  }
  say("summary cpu_ms=" + std::to_string(demo::cpu_ms()) + " run_ms=" + std::to_string(since_start()));
  // Back to live mode closes the VOD tasks and writes the cache's records before the stop.
  setParam("wkm=1");
  // Their publishers finish closing on the engine's monitor thread, which uninit stops: an
  // uninit at once leaves them (and the blocks they hold) unreleased.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  uninit();
  return rc;
}
