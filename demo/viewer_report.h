// What the demo viewers (live_viewer, vod_viewer) share: their report lines on standard
// output, the time since their start, their CPU time, a free loopback port for the local
// HTTP server, and the stop they obey (SIGINT/SIGTERM, "quit" on standard input, or the end
// of that pipe).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace demo {

// Starts the clock of since_start().
void start_clock();
// Milliseconds since start_clock().
long long since_start();
// CPU time of the process so far, in milliseconds.
long long cpu_ms();
// One report line, whole, from any thread.
void say(const std::string& line);
// A value as one word of a report line ("-" for none).
std::string word(const char* text);
// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_port();
// Set once the viewer is asked to stop; watch_stop() installs what sets it.
const std::atomic<bool>& stop_asked();
void watch_stop();

}  // namespace demo
