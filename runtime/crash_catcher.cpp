/*
 * Turns a fatal signal into a report and then hands the signal on. Registration gives the calling
 * thread an alternate stack, installs crash_handler for the signals in kSignals and keeps the
 * actions it replaced in g_previous. When a signal arrives, the handler unwinds the stack into a
 * BacktraceState, builds the text with PrintBacktrace, posts it, writes the crash record and then
 * turns to the earlier action. The flag g_handling lets only the first signal through to the
 * report.
 */
#include "runtime/crash_catcher.h"

#include <android/log.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/engine_version.h"
#include "runtime/qz_system.h"
#include "runtime/qz_thread.h"
#include "runtime/qz_time.h"
#include "runtime/sys_log_sync.h"

namespace {

constexpr const char* kTag = "EngineJni";

struct SignalEntry {
  int number;
  const char name[20];
};

// SIGPIPE is not a crash: sends use MSG_NOSIGNAL, and a player closing its
// connection must not use up the one report or end the process.
const SignalEntry kSignals[] = {
    {SIGILL, "SIGILL"},   {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},
    {SIGKILL, "SIGKILL"}, {SIGSEGV, "SIGSEGV"}, {SIGSTKFLT, "SIGSTKFLT"},
};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// Runs parallel to kSignals: the index of a signal there selects the action that was in force
// before.
struct sigaction g_previous[kSignalCount];
std::atomic<int> g_handling{0};

void crash_handler(int signal, siginfo_t* info, void* context);

_Unwind_Reason_Code UnwindBacktraceWithSkippingCallback(struct _Unwind_Context* context, void* arg) {
  auto* state = static_cast<BacktraceState*>(arg);
  if (state->skip > 0) {
    --state->skip;
    return _URC_NO_REASON;
  }
  uintptr_t pc = _Unwind_GetIP(context);
  // The address that fills the table is still stored, but it ends the walk at once, so deeper
  // frames are not visited.
  return BacktraceState_AddAddress(state, pc) ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// Appends `text` within the report buffer, cutting it so the report stays terminated.
void append(char* report, size_t& length, const char* text) {
  // Relies on length staying at or below kCrashReportSize - 1, otherwise the unsigned subtraction
  // would wrap. At length 1000 there is room for 23 bytes, so a 40-byte text is cut and the
  // terminator lands at index 1023.
  size_t room = kCrashReportSize - 1 - length;
  size_t n = std::strlen(text);
  if (n > room) n = room;
  std::memcpy(report + length, text, n);
  length += n;
  report[length] = 0;
}

// The record the next start reads as the previous crash (written with
// async-signal-safe calls only).
void write_crash_record(uint64_t address, int signal) {
  const char* work = qz_get_work_path();
  if (!work || !*work) return;
  char name[kQzPathSize + 16];
  size_t n = std::strlen(work);
  // The sizeof counts the terminator, so a path that does not fit means no record rather than a
  // cut name. The name is joined without a separator, so the work path has to end with one.
  if (n + sizeof("crash_time.log") > sizeof(name)) return;
  std::memcpy(name, work, n);
  std::memcpy(name + n, "crash_time.log", sizeof("crash_time.log"));
  qz_crash_record record;
  // Zeroing also supplies the terminator of thread_name, because the strncpy below may fill
  // everything but the last byte.
  std::memset(&record, 0, sizeof(record));
  record.address = address;
  record.crash_sec = static_cast<uint32_t>(qz_time_sec());
  record.run_sec = static_cast<int32_t>(record.crash_sec - qz_get_start_sec());
  const char* thread = qz_get_thread_name(qz_thread_this());
  if (thread)
    std::strncpy(record.thread_name, thread, sizeof(record.thread_name) - 1);
  else
    std::snprintf(record.thread_name, sizeof(record.thread_name), "sig%d", signal);
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t written = ::write(fd, &record, sizeof(record));
  (void)written;
  ::close(fd);
}

void crash_handler(int signal, siginfo_t* info, void* context) {
  // The flag is never cleared, so the process makes one report in its lifetime even when an
  // earlier handler returns.
  if (g_handling.exchange(1) != 0) {
    // A second signal (also from inside the report): the default action ends the process.
    ::signal(signal, SIG_DFL);
    // After the return a faulting instruction runs again and now meets the default action.
    return;
  }
  int entry = -1;
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i].number == signal) entry = i;
  if (entry < 0) return;

  BacktraceState state;
  BacktraceState_Init(&state, context);
  UnwindBacktraceWithSkipping(&state);
  // This buffer and the state may sit on the 16384-byte alternate stack, so enlarging them takes
  // space from unwinding and symbol lookup.
  char report[kCrashReportSize];
  size_t length = PrintBacktrace(&state, signal, report);
  if (length > 0) {
    post_crash_to_server(report, static_cast<int>(length));
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s\n", report);
  }
  // Written even when no report was made; the address is the first frame kept after the skipped
  // ones, or 0 without frames.
  write_crash_record(state.count ? state.frames[0] : 0, signal);

  const struct sigaction& old = g_previous[entry];
  if (old.sa_flags & SA_SIGINFO) {
    // If the catcher is registered twice, g_previous holds crash_handler itself, and calling it
    // would only take the second-signal branch.
    if (old.sa_sigaction && old.sa_sigaction != crash_handler) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "call the function of old-crash!%u", signal);
      old.sa_sigaction(signal, info, context);
    }
    return;
  }
  if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN && old.sa_handler) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "call the function of old-crash!%u", signal);
    old.sa_handler(signal);
    return;
  }
  // The signal is blocked while its handler runs, so the raised one takes effect once this handler
  // returns. A signal that was ignored before falls through with nothing more done.
  if (old.sa_handler == SIG_DFL) {
    // The process dies of the signal also when it was sent rather than caused
    // by a fault that repeats on return.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
  }
}

}  // namespace

void BacktraceState_Init(BacktraceState* state, void* context) {
  std::memset(state, 0, sizeof(*state));
  state->context = context;
  // Matches the call depth from crash_handler to the unwinder. Another function in between would
  // put a catcher frame at the top of the report and into the crash record's address.
  state->skip = 3;
}

int BacktraceState_AddAddress(BacktraceState* state, uintptr_t pc) {
  if (state->count >= static_cast<uint64_t>(kCrashMaxFrames)) return 0;
  // Compares with the last stored pc only: A, A, B, A is kept as A, B, A. The first pc is taken
  // even when null, as after a call through a null pointer.
  if (state->count == 0 || (pc != 0 && pc != state->frames[state->count - 1]))
    state->frames[state->count++] = pc;
  return state->count < static_cast<uint64_t>(kCrashMaxFrames) ? 1 : 0;
}

// Its own frame is one of the three skipped: neither inlined nor left by a tail call.
__attribute__((noinline)) void UnwindBacktraceWithSkipping(BacktraceState* state) {
  _Unwind_Backtrace(UnwindBacktraceWithSkippingCallback, state);
  asm volatile("" ::: "memory");
}

size_t PrintBacktrace(BacktraceState* state, int signal, char* report) {
  unsigned frames = static_cast<unsigned>(state->count);
  __android_log_print(ANDROID_LOG_ERROR, kTag,
                      "^^^^^^^  begin to print crash stack,sig:%d,frame[%u] ^^^^^^^ \n", signal,
                      frames);
  int written = std::snprintf(report, kCrashReportSize, "^^^^ engine-catch-crash--->sig:%u,%u,%s",
                              static_cast<unsigned>(signal), frames, getEngineVer());
  size_t length = written < 0 ? 0 : static_cast<size_t>(written);
  // snprintf returns the length the full text would have had, so it is brought back to the range
  // append relies on.
  if (length >= kCrashReportSize) length = kCrashReportSize - 1;
  // The report already holds its header here, but 0 makes crash_handler skip posting it.
  if (frames == 0) return 0;
  for (size_t i = 0; i < frames; ++i) {
    uintptr_t pc = state->frames[i];
    Dl_info dl;
    std::memset(&dl, 0, sizeof(dl));
    uintptr_t base = 0;
    const char* symbol = "";
    if (dladdr(reinterpret_cast<void*>(pc), &dl) != 0) {
      base = reinterpret_cast<uintptr_t>(dl.dli_fbase);
      if (dl.dli_sname) symbol = dl.dli_sname;
    }
    int status = -1;
    char* demangled = *symbol ? abi::__cxa_demangle(symbol, nullptr, nullptr, &status) : nullptr;
    char entry[512];
    // Prints the offset within the loaded library, which does not change with the load address:
    // base 0x7000 and pc 0x7123 give 0x123. When dladdr finds nothing, base stays 0 and the whole
    // pc is shown.
    std::snprintf(entry, sizeof(entry), ", #%02zu:  0x%lx  %s", i, static_cast<unsigned long>(pc - base),
                  (status == 0 && demangled) ? demangled : symbol);
    std::free(demangled);
    append(report, length, entry);
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s\n", entry);
  }
  return length;
}

void engine_register_catch_crash_android() {
  // This thread's alternate stack; the engine's threads get theirs when they start.
  stack_t stack;
  std::memset(&stack, 0, sizeof(stack));
  // Stays allocated after registration, since the kernel may switch to it at any later signal on
  // this thread.
  stack.ss_sp = std::malloc(kCrashAltStackSize);
  stack.ss_size = kCrashAltStackSize;
  if (!stack.ss_sp || sigaltstack(&stack, nullptr) != 0)
    __android_log_print(ANDROID_LOG_ERROR, kTag, "reg sigaltstack failed");

  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_sigaction = crash_handler;
  // SA_ONSTACK lets the handler run even when the thread's own stack has overflowed; SA_SIGINFO
  // selects the three-argument form crash_handler has.
  action.sa_flags = SA_ONSTACK | SA_RESTART | SA_SIGINFO;
  // With no extra signals blocked, a different fault during the report still reaches crash_handler
  // and its second-signal branch.
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) {
    std::memset(&g_previous[i], 0, sizeof(g_previous[i]));
    // The result decides the log line because the system refuses a handler for SIGKILL.
    if (sigaction(kSignals[i].number, &action, &g_previous[i]) == 0)
      __android_log_print(ANDROID_LOG_ERROR, kTag, "reg signal: %d,%s ok", kSignals[i].number,
                          kSignals[i].name);
  }
}
