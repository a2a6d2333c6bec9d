// Test-only natives of com/stream/qel/test/Native: they build the engine's Java
// receivers, drive them from threads the VM does not know (as the monitor
// thread does), call the RSA bridge and read the engine's log.
#include <jni.h>

#include <qz_platform/log_capture.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delivery/vod_index_maps.h"
#include "delivery/vod_mpq_ts_block_map.h"
#include "engine/chan_metric.h"
#include "engine/engine_api.h"
#include "engine/i_buffer_mgr.h"
#include "engine/jni/live_reciever_tp.h"
#include "engine/jni/vod_reciever_tp.h"
#include "engine/jni_convert.h"
#include "engine/jni_env.h"
#include "engine/qel_callback_refs.h"
#include "engine/reciever_data.h"
#include "engine/rsa_bridge.h"
#include "runtime/event_handler.h"
#include "runtime/qz_singleton.h"
#include "runtime/thread_police.h"
#include "tests/engine/support/metric_fixture.h"

// Java tests drive native receivers through opaque jlong handles: one native creates a receiver,
// others publish to it or query it, and the release native ends the handle's life. Most receiver
// calls pass through onEngineThread, which runs a lambda on the monitor thread or on a fresh
// thread and blocks until it has finished. That blocking lets the lambdas capture a native's
// locals by reference. JNIEnv and local references belong to the calling thread, so Java arguments
// are converted before the hop and results after it. The captured log, the monitor state, the kept
// timer runs and the metric fixtures are shared by the whole process.
extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* reserved);

namespace {

// Guards g_log, because engine threads may append while a Java thread searches or copies.
std::mutex g_log_mutex;
std::vector<std::string> g_log;

// Copies the text, so the caller's buffer need not outlive the call. The other arguments are
// dropped, so searches see the message text only. Nothing in here may log: the mutex is not
// recursive, and a nested call would lock it again.
void logSink(int, const char*, const char* text, void*) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.emplace_back(text);
}

// One run of a function on the monitor thread, as the publishers' timers run.
class MonitorRun : public call_handler {
 public:
  // A function that captures by reference needs its captured variables alive until wait has
  // returned true.
  explicit MonitorRun(std::function<void()> fn) : m_fn(std::move(fn)) {}
  int handle_timeout(void*) override {
    // Runs before the lock is taken, so a long callback does not hold the mutex that wait needs
    // for its timed checks.
    m_fn();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set under the mutex, so a waiter cannot test the flag, miss the notification and then sleep.
    m_done = true;
    m_cv.notify_all();
    return 1;  // once
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers a run that finished before the wait began as well as spurious wake-ups.
    // False means only that the limit passed; the run may still come, and wait may be called again
    // because m_done is never reset.
    return m_cv.wait_for(lock, limit, [this] { return m_done; });
  }

 private:
  std::function<void()> m_fn;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
};

std::atomic<int> g_monitor_state{0};  // 0 unknown, 1 the monitor thread runs timers, -1 it does not
// Written by each onEngineThread call, so it describes the latest hop; work run directly on the
// Java thread leaves it unchanged.
std::atomic<bool> g_last_on_monitor{false};
std::mutex g_runs_mutex;
// Held by pointer, so a run keeps its address when the vector grows.
std::vector<std::unique_ptr<MonitorRun>> g_runs;  // kept: the timer queue may still name them

// The list keeps ownership and the caller borrows the pointer. back() is read under the same lock
// as the append, since another thread could add a run in between.
MonitorRun* keepRun(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(g_runs_mutex);
  g_runs.emplace_back(new MonitorRun(std::move(fn)));
  return g_runs.back().get();
}

// Whether the engine's monitor thread runs its timers (it does once init started the engine).
bool monitorRuns(CThreadPolice* police) {
  int state = g_monitor_state.load();
  // The first probe's answer is kept for the process, so later calls skip the wait.
  if (state != 0) return state > 0;
  // The probe's function is empty, so a timer that fires after the time-out touches nothing of
  // this caller's.
  MonitorRun* probe = keepRun([] {});
  police->async_schedule_timer(probe, "jni-probe", 1);
  // Bounded, unlike the wait in onEngineThread: when no thread runs the timers, the answer is
  // false after five seconds.
  bool ok = probe->wait(std::chrono::milliseconds(5000));
  g_monitor_state.store(ok ? 1 : -1);
  return ok;
}

// Runs fn on a thread the VM does not know and waits for it: the engine's monitor
// thread when it runs, else a new thread. A callback that hangs is caught by the
// Java side's time-out.
template <typename Fn>
void onEngineThread(Fn fn) {
  CThreadPolice* police = CThreadPolice::peek();
  if (police != nullptr && monitorRuns(police)) {
    // The std::function holds a copy of the lambda, but its by-reference captures still point into
    // the calling native's frame.
    MonitorRun* run = keepRun(fn);
    police->async_schedule_timer(run, "jni-test", 1);
    // A time-out only starts another wait. Returning early would leave the timer with references
    // into a frame that is gone.
    while (!run->wait(std::chrono::milliseconds(1000))) {
    }
    g_last_on_monitor.store(true);
    return;
  }
  g_last_on_monitor.store(false);
  // A new std::thread starts out unattached to the VM, so the engine code has to attach it before
  // it can call Java.
  std::thread t(fn);
  t.join();
}

// The handle must have been made from a CRecieverBase pointer. reinterpret_cast adjusts nothing,
// so one made from a derived pointer could miss the base part.
CRecieverBase* receiverOf(jlong handle) { return reinterpret_cast<CRecieverBase*>(handle); }

// Both records a channel can carry, with their blocks and addresses.
struct Fixtures {
  qztest::MetricFixture live{qztest::MetricFixture::kLive};
  qztest::MetricFixture vod{qztest::MetricFixture::kVod};
  // Kind 0 selects the live record and any other value the VOD one.
  CChanMetric& of(int kind) { return kind == 0 ? live.metric : vod.metric; }
};
// Built on first use and then shared, so publishRecord and expectedMap work from the same records.
Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

// Stands in for the buffer manager with fixed answers; only getProxyCachedMs returns something a
// test can set.
class FakeBufferMgr : public IBufferMgr {
 public:
  unsigned cachedMs = 0;
  bool enoughBuffer(int, unsigned char, unsigned, unsigned, unsigned, int) override { return true; }
  int push(int, unsigned char, unsigned, const unsigned char*, unsigned len, unsigned, unsigned, unsigned, unsigned,
           int, unsigned char&) override {
    // Reports the whole piece as taken.
    return static_cast<int>(len);
  }
  int pushRPDPlaylist(int, RPDPlaylistBase*, unsigned char&) override { return 0; }
  int pushTirnM3u8(int, unsigned char*&, unsigned short, unsigned) override { return 0; }
  int procSwitchStream(int) override { return 0; }
  int procNewRequest(int, int) override { return 0; }
  int updateDrmIndex(int, vs_vector&) override { return 0; }
  int getChanMetric(int, unsigned long, CChanMetric&) override { return 0; }
  unsigned getProxyCachedMs(int) override { return cachedMs; }
  int procHttpProxyEvent(int) override { return 0; }
  int init(int, uint32_t, uint64_t, uint8_t, uint8_t, const char*, uint8_t) override { return 0; }
  void close(int) override {}
  const unsigned char* hostPop(int, uint8_t, uint8_t, uint16_t, uint32_t&, uint32_t, uint32_t& len, uint32_t&,
                               uint32_t&, uint32_t&, uint64_t&, int&) override {
    // The length is cleared along with the null result, so the caller does not read a stale count.
    len = 0;
    return nullptr;
  }
  uint8_t isBlockExists(int, uint16_t, uint32_t, uint8_t) override { return 0; }
  void setAesKey(int, const char*) override {}
  uint8_t getDownloadTsType(int) override { return 0; }
};
FakeBufferMgr g_fake_buffer_mgr;
// The accessor setter takes a function and not an object, hence this wrapper.
IBufferMgr* fakeBufferMgr() { return &g_fake_buffer_mgr; }

// Flattens the map to key, value, key, value: three entries give an array of six, with the second
// entry at indexes 2 and 3.
jobjectArray toPairs(JNIEnv* env, const QzStrMap& map) {
  jclass stringClazz = env->FindClass("java/lang/String");
  jobjectArray out = env->NewObjectArray(static_cast<jsize>(map.size() * 2), stringClazz, nullptr);
  jsize i = 0;
  for (const auto& kv : map) {
    jstring k = str2jstring(env, kv.first.c_str());
    jstring v = str2jstring(env, kv.second.c_str());
    env->SetObjectArrayElement(out, i++, k);
    env->SetObjectArrayElement(out, i++, v);
    // Local references otherwise live until the native returns, so a large map could fill the VM's
    // local reference table.
    env->DeleteLocalRef(k);
    env->DeleteLocalRef(v);
  }
  env->DeleteLocalRef(stringClazz);
  return out;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_stream_qel_test_Native_captureLog(JNIEnv*, jclass) {
  qz_platform_set_log_sink(logSink, nullptr);
}

JNIEXPORT jboolean JNICALL Java_com_stream_qel_test_Native_logContains(JNIEnv* env, jclass, jstring jneedle) {
  std::string needle = jstring2str(env, jneedle);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  // The needle has to lie within one logged text. An empty needle matches any line, but still
  // gives false when the log is empty.
  for (const std::string& line : g_log)
    if (line.find(needle) != std::string::npos) return JNI_TRUE;
  return JNI_FALSE;
}

JNIEXPORT jobjectArray JNICALL Java_com_stream_qel_test_Native_logLines(JNIEnv* env, jclass) {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // Copied so that the lock is released before the JNI calls; anything logged during the
    // conversion would otherwise block on this same mutex.
    lines = g_log;
  }
  jclass stringClass = env->FindClass("java/lang/String");
  jobjectArray out = env->NewObjectArray(static_cast<jsize>(lines.size()), stringClass, nullptr);
  for (size_t i = 0; i < lines.size(); ++i) {
    jstring s = str2jstring(env, lines[i].c_str());
    env->SetObjectArrayElement(out, static_cast<jsize>(i), s);
    env->DeleteLocalRef(s);
  }
  env->DeleteLocalRef(stringClass);
  return out;
}

JNIEXPORT void JNICALL Java_com_stream_qel_test_Native_logClear(JNIEnv*, jclass) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.clear();
}

JNIEXPORT jboolean JNICALL Java_com_stream_qel_test_Native_lastRunOnMonitor(JNIEnv*, jclass) {
  return g_last_on_monitor.load() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_stream_qel_test_Native_onLoadAgain(JNIEnv* env, jclass) {
  JavaVM* vm = nullptr;
  env->GetJavaVM(&vm);
  // Passes the VM that is already running, so a test sees what a repeated load returns.
  return JNI_OnLoad(vm, nullptr);
}

JNIEXPORT jboolean JNICALL Java_com_stream_qel_test_Native_vmKept(JNIEnv* env, jclass) {
  JavaVM* vm = nullptr;
  env->GetJavaVM(&vm);
  // True only if the engine holds this very VM and its load state is 1.
  return vm == g_jvm.load() && g_jni_load_state.load() == 1 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_stream_qel_test_Native_engineIsInit(JNIEnv*, jclass) {
  return isInit() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_com_stream_qel_test_Native_appName(JNIEnv* env, jclass) {
  return str2jstring(env, qz_get_appname());
}

// {setPublicKey result, decrypt result, output length}; the plain bytes go to out.
JNIEXPORT jintArray JNICALL Java_com_stream_qel_test_Native_rsaOnEngineThread(JNIEnv* env, jclass, jbyteArray jkey,
                                                                              jbyteArray jtoken, jint capacity,
                                                                              jbyteArray jout) {
  int keyLen = 0;
  int tokenLen = 0;
  std::unique_ptr<char[]> key(ConvertJByteaArrayToChars(env, jkey, &keyLen));
  std::unique_ptr<char[]> token(ConvertJByteaArrayToChars(env, jtoken, &tokenLen));
  // One byte more than the capacity, all filled with 0xEE. With a capacity of 128, index 128 is
  // the guard byte checked after the run.
  std::vector<unsigned char> out(static_cast<size_t>(capacity) + 1, 0xEE);
  int results[3] = {0, 0, 0};
  onEngineThread([&] {
    // When the key conversion gives null, the result is 1 and rsa_setPublicKey is not called.
    results[0] = key ? rsa_setPublicKey(reinterpret_cast<unsigned char*>(key.get()), static_cast<unsigned>(keyLen))
                     : 1;
    // Goes in as the room available and is read back as the output length.
    unsigned len = static_cast<unsigned>(capacity);
    results[1] = rsa_decryptByPublicKey_1(reinterpret_cast<unsigned char*>(token.get()),
                                          static_cast<unsigned>(tokenLen), out.data(), &len);
    results[2] = static_cast<int>(len);
  });
  // Nothing may be written past the capacity.
  if (out[static_cast<size_t>(capacity)] != 0xEE) results[2] = -1000;
  if (jout != nullptr && results[1] == 0) {
    // Copies no more than the Java array holds: 11 plain bytes into an array of 8 copy 8, while
    // the returned length stays 11.
    jsize n = env->GetArrayLength(jout) < results[2] ? env->GetArrayLength(jout) : results[2];
    env->SetByteArrayRegion(jout, 0, n, reinterpret_cast<const jbyte*>(out.data()));
  }
  jintArray arr = env->NewIntArray(3);
  env->SetIntArrayRegion(arr, 0, 3, results);
  return arr;
}

// Stays on the calling Java thread, so a test can check afterwards that the bridge left that
// thread attached.
JNIEXPORT jint JNICALL Java_com_stream_qel_test_Native_rsaOnJavaThread(JNIEnv* env, jclass, jbyteArray jkey) {
  int keyLen = 0;
  std::unique_ptr<char[]> key(ConvertJByteaArrayToChars(env, jkey, &keyLen));
  return rsa_setPublicKey(reinterpret_cast<unsigned char*>(key.get()), static_cast<unsigned>(keyLen));
}

JNIEXPORT jboolean JNICALL Java_com_stream_qel_test_Native_javaThreadStillAttached(JNIEnv* env, jclass) {
  JavaVM* vm = nullptr;
  env->GetJavaVM(&vm);
  void* current = nullptr;
  // GetEnv does not return JNI_OK on a detached thread. Comparing with env also shows that the
  // thread kept the same environment.
  return vm->GetEnv(&current, JNI_VERSION_1_4) == JNI_OK && current == env ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jlong JNICALL Java_com_stream_qel_test_Native_newLiveReceiver(JNIEnv* env, jclass, jobject listener,
                                                                       jint type) {
  jclass metric = env->FindClass("com/stream/qel/QelMetric");
  CLiveRecieverTP* r;
  // A listener object gets the instance form of the receiver; null gets the class form and also
  // registers the callback class.
  if (listener != nullptr) {
    r = new CLiveRecieverTP(env, listener, metric, static_cast<uint8_t>(type));
  } else {
    jclass callback = env->FindClass("com/stream/qel/QelCallBack");
    r = new CLiveRecieverTP(env, callback, metric, static_cast<uint8_t>(type));
    setStaticQelCallbackClazz(env, &callback);
  }
  // Cast to the base before becoming a number, because receiverOf reads it back as a base pointer.
  return reinterpret_cast<jlong>(static_cast<CRecieverBase*>(r));
}

JNIEXPORT jlong JNICALL Java_com_stream_qel_test_Native_newVodReceiver(JNIEnv* env, jclass, jint type) {
  jclass metric = env->FindClass("com/stream/qel/QelMetric");
  jclass callback = env->FindClass("com/stream/qel/QelCallBack");
  CVodRecieverTP* r = new CVodRecieverTP(env, callback, metric, static_cast<uint8_t>(type));
  return reinterpret_cast<jlong>(static_cast<CRecieverBase*>(r));
}

// The publisher's end of a receiver: close, then delete, both on an engine thread.
JNIEXPORT void JNICALL Java_com_stream_qel_test_Native_releaseReceiver(JNIEnv*, jclass, jlong handle) {
  // Close and delete share one run, so no other monitor timer comes between them. The handle must
  // not be used afterwards.
  onEngineThread([&] {
    CRecieverBase* r = receiverOf(handle);
    r->close();
    delete r;
  });
}

JNIEXPORT void JNICALL Java_com_stream_qel_test_Native_closeReceiver(JNIEnv*, jclass, jlong handle) {
  // Closes without deleting, so the handle stays valid and still has to be released.
  onEngineThread([&] { receiverOf(handle)->close(); });
}

JNIEXPORT jint JNICALL Java_com_stream_qel_test_Native_publishRecord(JNIEnv*, jclass, jlong handle, jint chan,
                                                                    jint kind, jboolean state, jboolean javaThread) {
  CChanMetric& m = fixtures().of(kind);
  int result = 0;
  auto run = [&] {
    result = state ? receiverOf(handle)->onPublishState(chan, 1700000000000UL, m)
                   : receiverOf(handle)->onPublishMetric(chan, 1700000000000UL, m);
  };
  // The Java-thread path calls the receiver directly, so both kinds of caller can be compared with
  // the same record.
  if (javaThread)
    run();
  else
    onEngineThread(run);
  return result;
}

// Builds the key and value pairs straight from the shared fixture, without a receiver, for
// comparison with what Java was given.
JNIEXPORT jobjectArray JNICALL Java_com_stream_qel_test_Native_expectedMap(JNIEnv* env, jclass, jint kind,
                                                                          jboolean state) {
  QzStrMap map;
  CChanMetric& m = fixtures().of(kind);
  if (kind == 0) {
    if (state)
      CRecieverData::getLiveStateData(map, m, 0);
    else
      CRecieverData::getLiveMetricData(map, m);
  } else {
    if (state)
      CRecieverData::getVodStateData(map, m);
    else
      CRecieverData::getVodMetricData(map, m);
  }
  return toPairs(env, map);
}

JNIEXPORT jint JNICALL Java_com_stream_qel_test_Native_publishTs(JNIEnv* env, jclass, jlong handle, jint chan,
                                                                jint tsIdx, jbyteArray jdata, jint offset, jint pace,
                                                                jint totalLen, jint requestId) {
  int len = 0;
  // The native copy is freed when this function returns, which is after the run has finished.
  std::unique_ptr<char[]> data(ConvertJByteaArrayToChars(env, jdata, &len));
  int result = 0;
  onEngineThread([&] {
    unsigned char startPlayer = 0;
    result = receiverOf(handle)->onPublishTs(chan, static_cast<unsigned>(tsIdx),
                                             reinterpret_cast<unsigned char*>(data.get()), static_cast<unsigned>(len),
                                             static_cast<unsigned>(offset), static_cast<unsigned>(pace),
                                             static_cast<unsigned>(totalLen), 0, requestId, 0, startPlayer);
  });
  return result;
}

JNIEXPORT jint JNICALL Java_com_stream_qel_test_Native_lastOffset(JNIEnv*, jclass, jlong handle) {
  // Read without a hop; a publish made earlier on this thread has already finished, because
  // publishTs blocks.
  return static_cast<jint>(receiverOf(handle)->lastOffset());
}

JNIEXPORT jboolean JNICALL Java_com_stream_qel_test_Native_tryPublish(JNIEnv*, jclass, jlong handle, jint chan,
                                                                     jint tsIdx, jint len, jint totalLen,
                                                                     jint requestId) {
  bool result = false;
  onEngineThread([&] {
    result = receiverOf(handle)->tryPublishTs(chan, static_cast<unsigned>(tsIdx), static_cast<unsigned>(len),
                                              static_cast<unsigned>(totalLen), requestId, 0);
  });
  return result ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_stream_qel_test_Native_event(JNIEnv* env, jclass, jlong handle, jint chan, jint code,
                                                            jstring jname, jstring jvalue) {
  std::string name = jstring2str(env, jname);
  std::string value = jstring2str(env, jvalue);
  // A std::string cannot carry null, so it is noted here and the receiver can be given a real null
  // pointer instead of text.
  bool nullName = jname == nullptr;
  bool nullValue = jvalue == nullptr;
  onEngineThread([&] {
    receiverOf(handle)->onEvent(chan, code, nullName ? nullptr : name.c_str(), nullValue ? nullptr : value.c_str());
  });
}

JNIEXPORT void JNICALL Java_com_stream_qel_test_Native_internetIp(JNIEnv* env, jclass, jlong handle, jint chan,
                                                                 jstring jip, jint port) {
  std::string ip = jstring2str(env, jip);
  // The port is cut to 16 bits, so 70000 would arrive as 4464.
  onEngineThread([&] { receiverOf(handle)->onUpdateInternetIP(chan, ip.c_str(), static_cast<unsigned short>(port)); });
}

JNIEXPORT jint JNICALL Java_com_stream_qel_test_Native_cacheTime(JNIEnv*, jclass, jlong handle, jint chan,
                                                                jint proxyMs) {
  g_fake_buffer_mgr.cachedMs = static_cast<unsigned>(proxyMs);
  // A negative proxyMs means no buffer manager at all. With 1500 the fake is installed and reports
  // 1500 cached milliseconds; 0 still installs it.
  qz_set_buffer_mgr_accessor(proxyMs >= 0 ? fakeBufferMgr : nullptr);
  int result = 0;
  onEngineThread([&] { result = receiverOf(handle)->getPlayerCacheTimeMs(chan); });
  // Removed only after the run has finished, so the query sees the fake and later tests do not.
  qz_set_buffer_mgr_accessor(nullptr);
  return result;
}

JNIEXPORT void JNICALL Java_com_stream_qel_test_Native_notifyEvent(JNIEnv* env, jclass, jint chan, jint code,
                                                                  jstring jname, jstring jvalue) {
  std::string name = jstring2str(env, jname);
  std::string value = jstring2str(env, jvalue);
  // Takes no receiver handle, and name and value reach the engine as non-null pointers, unlike in
  // event.
  onEngineThread([&] { notify_event_to_player(chan, code, name.c_str(), value.c_str()); });
}

}  // extern "C"

extern "C" {

// An engine text of these bytes (cut at the first 0) handed to Java.
JNIEXPORT jstring JNICALL Java_com_stream_qel_test_Native_fromEngineBytes(JNIEnv* env, jclass, jbyteArray jbytes) {
  int len = 0;
  std::unique_ptr<char[]> text(ConvertJByteaArrayToChars(env, jbytes, &len));
  return str2jstring(env, text.get());
}

// A Java string as the engine reads it.
JNIEXPORT jbyteArray JNICALL Java_com_stream_qel_test_Native_toEngineBytes(JNIEnv* env, jclass, jstring text) {
  std::string bytes = jstring2str(env, text);
  // The length comes from the string itself and not from a search for a terminating zero.
  return ConvertCharsToJByteaArray(env, reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()));
}

// Opens an MPQ channel in the process-wide block map from this index text (the delivery
// layer's maps installed for the engine), or closes it when the text is null.
JNIEXPORT void JNICALL Java_com_stream_qel_test_Native_mpqChannel(JNIEnv* env, jclass, jint chan, jstring jmpq) {
  CVodIndexMaps::installInstance();
  CVodMpqTsBlockMap* blocks = qz_singleton<CVodMpqTsBlockMap>::instance();
  if (jmpq == nullptr) {
    blocks->close(chan);
    return;
  }
  std::string mpq = jstring2str(env, jmpq);
  // The channel is opened with its resource type before the index text is added to it.
  blocks->init(chan, RES_TYPE_MPT_MPQ);
  blocks->addBlockIdFromMpqM3u8(chan, mpq.c_str(), 0);
}

}  // extern "C"
