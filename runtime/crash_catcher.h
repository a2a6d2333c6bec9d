// Reports a fatal signal: a symbolised backtrace of the crashing thread to the
// Android log (tag "EngineJni"), one remote-log crash report, then the handler
// that was installed before. SIGPIPE is not a crash and is left alone.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

constexpr int kCrashMaxFrames = 30;
constexpr size_t kCrashReportSize = 1024;
constexpr size_t kCrashAltStackSize = 16384;

struct BacktraceState {
  void* context;
  uint64_t skip;  // frames still to skip (the catcher's own)
  uint64_t count;
  uintptr_t frames[kCrashMaxFrames];
};

// Installs the catcher (once per process load).
void engine_register_catch_crash_android();

void BacktraceState_Init(BacktraceState* state, void* context);
// 1 while frames are accepted, 0 when full. Repeats of the last pc and null
// pcs after the first frame are dropped.
int BacktraceState_AddAddress(BacktraceState* state, uintptr_t pc);
void UnwindBacktraceWithSkipping(BacktraceState* state);
// Builds the report of `state` into `report` (kCrashReportSize bytes), logging
// the begin line and each frame; returns the report's length, 0 without frames.
size_t PrintBacktrace(BacktraceState* state, int signal, char* report);
