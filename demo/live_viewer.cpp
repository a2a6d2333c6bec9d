// A viewer of one live channel: a C++ host that starts the channel through the engine
// library's flat API in proxy mode and plays it as an HLS player would, reading the index
// and each new segment from the engine's local HTTP server. It reports what it sees on
// standard output, one line per item, so the demo, the swarm script, the end-to-end tests
// and the benchmarks share it:
//
//   ready chan=<id> url=<playlist URL> port=<local HTTP port>
//   event t=<ms> code=<n> name=<text|-> value=<text|->
//   restart t=<ms> code=<event> chan=<new id> url=<playlist URL>
//                                          (4097 no signal, 4099 new stream: the channel again;
//                                           4100: the player again, on the same channel)
//   segment t=<ms> name=<file> bytes=<n> duration=<s>
//   stall t=<ms> ms=<how long nothing was left to play>
//   miss t=<ms> name=<file> status=<status line's, 0: none> received=<bytes, head included>
//                                          (a segment that did not come whole within 5 s)
//   metric t=<ms> <key>=<value> ...        (every metric map; values without blanks)
//   summary segments=<n> bytes=<n> stalls=<n> stall_ms=<n> first_index_ms=<n> first_segment_ms=<n> ...
//           cpu_ms=<CPU time of the process so far> run_ms=<t at the summary>
//
// t counts milliseconds from the start call. The viewer stops after --seconds, on "quit"
// on standard input or when that pipe closes, or on SIGINT/SIGTERM, and always stops the
// channel and the engine.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/chan_api.h"
#include "engine/engine_api.h"
#include "demo/http_get.h"
#include "demo/viewer_report.h"
#include "engine/front_receiver.h"

namespace {

using demo::say;
using demo::since_start;
using demo::word;

class Host : public CFrontReceiver {
 public:
  static constexpr int kNoSignal = 4097;
  static constexpr int kNewStream = 4099;
  static constexpr int kRestartPlayer = 4100;

  int onPublishMetric(int, const std::map<std::string, std::string>& metric) override {
    std::string line = "metric t=" + std::to_string(since_start());
    for (const auto& kv : metric) line += " " + kv.first + "=" + word(kv.second.c_str());
    say(line);
    std::lock_guard<std::mutex> hold(mu_);
    last_ = metric;
    return 0;
  }
  void onEvent(int, int code, const char* name, const char* value) override {
    say("event t=" + std::to_string(since_start()) + " code=" + std::to_string(code) + " name=" + word(name) +
        " value=" + word(value));
    std::lock_guard<std::mutex> hold(mu_);
    ++events_[code];
    // What an application does on each: acted on by the main loop, never inside the callback.
    if (code == kNoSignal || code == kNewStream)
      restartChannel_ = code;
    else if (code == kRestartPlayer && restartChannel_ == 0)
      restartPlayer_ = true;
  }
  // The channel restart asked for since the last call (its event code), or 0. A new
  // channel comes with a new player: a player restart asked for before it is done with it.
  int takeChannelRestart() {
    std::lock_guard<std::mutex> hold(mu_);
    int code = restartChannel_;
    restartChannel_ = 0;
    if (code != 0) restartPlayer_ = false;
    return code;
  }
  bool takePlayerRestart() {
    std::lock_guard<std::mutex> hold(mu_);
    bool again = restartPlayer_;
    restartPlayer_ = false;
    return again;
  }
  std::map<std::string, std::string> lastMetric() {
    std::lock_guard<std::mutex> hold(mu_);
    return last_;
  }
  std::map<int, int> events() {
    std::lock_guard<std::mutex> hold(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> last_;
  std::map<int, int> events_;
  int restartChannel_ = 0;
  bool restartPlayer_ = false;
};

struct Options {
  std::string work, init, start, out, localip;
  double seconds = 20;
  uint16_t httpPort = 0;
  bool play = true;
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
    if (a == "--out" && next(o.out)) continue;
    if (a == "--localip" && next(o.localip)) continue;
    if (a == "--seconds" && next(v)) {
      o.seconds = std::atof(v.c_str());
      continue;
    }
    if (a == "--http-port" && next(v)) {
      o.httpPort = uint16_t(std::atoi(v.c_str()));
      continue;
    }
    if (a == "--no-play") {
      o.play = false;
      continue;
    }
    return false;
  }
  return !o.work.empty() && !o.init.empty() && !o.start.empty();
}

// The player: the index every 250 ms, each new segment once, in index order; the media
// it holds counted down in real time, a stall whenever none is left.
struct Player {
  uint16_t port = 0;
  int chan = 0;
  std::string out;
  const std::atomic<bool>* playing = nullptr;  // false: the run ends
  std::set<std::string> fetched;
  long long segments = 0, bytes = 0, stalls = 0, stallMs = 0;
  long long firstIndexMs = -1, firstSegmentMs = -1;
  double buffered = 0;  // seconds of media not played yet
  long long playStart = -1, lastTick = -1, stallStart = -1;

  // A new player. After a new stream or track, names of the old one may come again and are
  // other media; after no signal the stream goes on, and what was played is not played twice.
  void restart(bool newMedia) {
    if (newMedia) fetched.clear();
  }

  void account(long long now) {
    if (playStart < 0) return;
    buffered -= double(now - lastTick) / 1000.0;
    lastTick = now;
    if (buffered < 0) {
      if (stallStart < 0) stallStart = now + static_cast<long long>(buffered * 1000);
      buffered = 0;
    }
  }

  void pass() {
    const std::string base = "/" + std::to_string(chan) + "/";
    long long now = since_start();
    account(now);
    demo::HttpReply indexReply = demo::http_get(port, base + "index.m3u8");
    if (indexReply.status != 200) return;
    const std::string& index = indexReply.body;
    double duration = 0;
    size_t pos = 0;
    while (pos < index.size() && !demo::stop_asked().load() && playing->load()) {
      size_t eol = index.find('\n', pos);
      std::string line = index.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
      pos = eol == std::string::npos ? index.size() : eol + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.compare(0, 8, "#EXTINF:") == 0) duration = std::atof(line.c_str() + 8);
      if (line.empty() || line[0] == '#') continue;
      if (firstIndexMs < 0) firstIndexMs = since_start();
      if (fetched.count(line)) continue;
      demo::HttpReply seg = demo::http_get(port, base + line);
      if (!demo::got_body(seg) || seg.body.empty()) {
        // In order: the same segment again on the next pass (a request cut by the stop is none).
        if (!demo::stop_asked().load() && playing->load())
          say("miss t=" + std::to_string(since_start()) + " name=" + line +
              " status=" + std::to_string(seg.headStatus) + " received=" + std::to_string(seg.received));
        break;
      }
      const std::string& body = seg.body;
      fetched.insert(line);
      now = since_start();
      account(now);
      if (stallStart >= 0) {
        ++stalls;
        stallMs += now - stallStart;
        say("stall t=" + std::to_string(now) + " ms=" + std::to_string(now - stallStart));
        stallStart = -1;
      }
      if (playStart < 0) playStart = lastTick = now;
      if (firstSegmentMs < 0) firstSegmentMs = now;
      buffered += duration;
      ++segments;
      bytes += static_cast<long long>(body.size());
      if (!out.empty()) {
        std::string name = line.substr(line.rfind('/') + 1);
        name = name.substr(0, name.find('?'));
        if (FILE* f = std::fopen((out + "/" + name).c_str(), "wb")) {
          std::fwrite(body.data(), 1, body.size(), f);
          std::fclose(f);
        }
      }
      char d[32];
      std::snprintf(d, sizeof(d), "%.3f", duration);
      say("segment t=" + std::to_string(now) + " name=" + line + " bytes=" + std::to_string(body.size()) +
          " duration=" + d);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: live_viewer --work DIR --init TEXT --start TEXT [--seconds S] [--out DIR] "
                 "[--http-port P] [--localip IP] [--no-play]\n");
    return 2;
  }
  demo::watch_stop();

  // The port asked for is fixed before the engine draws one; the one told later is the port
  // the local server listens on (another when that one was taken).
  apiSetGetHttpPort(o.httpPort != 0 ? o.httpPort : demo::free_port());
  if (init(o.work.c_str(), nullptr) != 0) {
    std::fprintf(stderr, "live_viewer: the engine did not start\n");
    return 1;
  }
  if (!o.localip.empty()) setNetworkState(1, o.localip.c_str());
  Host host;
  demo::start_clock();
  auto start = [&]() {
    int id = startLiveChannel(o.init.c_str(), o.start.c_str(), nullptr, 1, &host);
    if (id > 0) apiBufferInitChan(id, 0, 0, 3, 0, "", 0);
    return id;
  };
  int chan = start();
  if (chan <= 0) {
    std::fprintf(stderr, "live_viewer: the channel did not start (%d)\n", chan);
    uninit();
    return 1;
  }
  const uint16_t port = static_cast<uint16_t>(apiSetGetHttpPort(0));
  auto url = [port](int id) {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + std::to_string(id) + "/index.m3u8";
  };
  say("ready chan=" + std::to_string(chan) + " url=" + url(chan) + " port=" + std::to_string(port));

  Player player;
  player.port = port;
  player.chan = chan;
  player.out = o.out;
  const long long endMs = static_cast<long long>(o.seconds * 1000);
  // The player plays on its own thread, so that a restart never waits for a request of the
  // player's; it takes the channel and any new start of its own on its next pass.
  std::atomic<int> playChan{chan};
  std::atomic<int> playerAgain{0};  // 1: a new player, 2: one for new media
  std::atomic<bool> playing{true};
  player.playing = &playing;
  std::thread playerThread([&] {
    while (playing.load() && !demo::stop_asked().load()) {
      if (int again = playerAgain.exchange(0)) player.restart(again == 2);
      player.chan = playChan.load();
      if (o.play) player.pass();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  while (!demo::stop_asked().load() && since_start() < endMs) {
    if (int code = host.takeChannelRestart()) {
      // No signal or a new stream: the channel again with the same texts, and a new player.
      stopChannel(chan);
      apiBufferCloseChan(chan);
      int again = start();
      if (again <= 0) {
        std::fprintf(stderr, "live_viewer: the channel did not start again (%d)\n", again);
        break;
      }
      chan = again;
      playChan.store(chan);
      playerAgain.store(code == Host::kNewStream ? 2 : 1);
      say("restart t=" + std::to_string(since_start()) + " code=" + std::to_string(code) +
          " chan=" + std::to_string(chan) + " url=" + url(chan));
    } else if (host.takePlayerRestart()) {
      playerAgain.store(2);
      say("restart t=" + std::to_string(since_start()) + " code=" + std::to_string(Host::kRestartPlayer) +
          " chan=" + std::to_string(chan) + " url=" + url(chan));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  playing.store(false);
  playerThread.join();
  std::map<std::string, std::string> m = host.lastMetric();
  std::map<int, int> ev = host.events();
  auto key = [&m](const char* k) { return word(m.count(k) ? m[k].c_str() : nullptr); };
  std::string events;
  for (const auto& e : ev) events += (events.empty() ? "" : ",") + std::to_string(e.first) + ":" + std::to_string(e.second);
  say("summary segments=" + std::to_string(player.segments) + " bytes=" + std::to_string(player.bytes) +
      " stalls=" + std::to_string(player.stalls) + " stall_ms=" + std::to_string(player.stallMs) +
      " first_index_ms=" + std::to_string(player.firstIndexMs) + " first_segment_ms=" +
      std::to_string(player.firstSegmentMs) + " recv_ts_ok_p=" + key("recv_ts_ok_p") + " recv_ts_ok_peer_p=" +
      key("recv_ts_ok_peer_p") + " recv_ts_ok_qel_p=" + key("recv_ts_ok_qel_p") + " cdnBlockRequestOk=" +
      key("cdnBlockRequestOk") + " cdnMode=" + key("cdnMode") + " events=" + (events.empty() ? "-" : events) +
      " cpu_ms=" + std::to_string(demo::cpu_ms()) + " run_ms=" + std::to_string(since_start()));
  stopChannel(chan);
  apiBufferCloseChan(chan);
  uninit();
  return 0;
}
