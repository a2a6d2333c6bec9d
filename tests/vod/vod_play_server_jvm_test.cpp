// A Java host against the loopback tracker and a play server: the engine's JNI
// exports called with a real JNIEnv of a JVM embedded in the test, the host's
// QelCallBack (the recording one of tests/java) defined in it. The engine runs
// in a network namespace of its own (play servers named by "ph" are never
// loopback addresses), the stand-ins at the other end of its link.
// requestVodInfoToPlay asks for the play information; the tracker's signed
// token is checked through the host's RsaHelper, the tracker names the play
// server, the task logs in to it and takes the MPT index from it, and
// QelCallBack.onEvent gets event 8197 with the kind's keys. Neither the host's
// token (the login's token field) nor the net-disk password reaches a log line.
#include <gtest/gtest.h>
#include <jni.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "engine/chan_api.h"
#include "engine/client_context.h"
#include "engine/jni_env.h"
#include "engine/qel_callback_refs.h"
#include "runtime/qz_singleton.h"
#include "tests/p2p/support/embedded_jvm.h"
#include "tests/p2p/support/netns.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_udp.h"
#include "tests/runtime/support/temp_dir.h"
#include "tests/vod/support/vod_cdn_item.h"
#include "tests/vod/support/vod_play_server_lab.h"
#include "vod/zik_mnet_pm.h"

extern "C" {
jint Java_com_stream_qel_JniApi_init(JNIEnv*, jobject, jstring, jstring);
jint Java_com_stream_qel_JniApi_uninit(JNIEnv*, jobject);
jint Java_com_stream_qel_JniApi_setParam(JNIEnv*, jobject, jstring);
jint Java_com_stream_qel_JniApi_requestVodInfoToPlay(JNIEnv*, jobject, jstring, jstring);
jint Java_com_stream_qel_JniApi_stopChannel(JNIEnv*, jobject, jint);
}

namespace {

constexpr uint32_t kBlock = 65536;
const char kHashText[] = "5D1A7E9102B4D6F8A1C3E5F7092B4D6F8A1C3E77";
const char kPmKey[] = "jvm-play-server-key";
const char kPassword[] = "jvm-nd-pw-7731";
const char kToken[] = "tkn-jvm-8842-secret";  // the host's token, the play server's login field

std::string java_text(JNIEnv* env, jstring s) {
  if (s == nullptr) return std::string();
  const char* chars = env->GetStringUTFChars(s, nullptr);
  std::string out = chars != nullptr ? chars : "";
  env->ReleaseStringUTFChars(s, chars);
  return out;
}

// What VodEvents holds: the start-parameter text of event `code` of `chan`.
std::string event_text(int chan, int code) {
  std::string out;
  qztest::with_jvm_env([&](JNIEnv* env) {
    jclass clazz = env->FindClass("com/stream/qel/VodEvents");
    if (clazz == nullptr) {
      env->ExceptionClear();
      return;
    }
    jmethodID text = env->GetStaticMethodID(clazz, "text", "(II)Ljava/lang/String;");
    auto s = static_cast<jstring>(env->CallStaticObjectMethod(clazz, text, chan, code));
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
      s = nullptr;
    }
    out = java_text(env, s);
    env->DeleteLocalRef(s);
    env->DeleteLocalRef(clazz);
  });
  return out;
}

// A Java String argument for an export; `body` gets the env and the string.
template <class F>
void with_jstring(const std::string& text, F body) {
  qztest::with_jvm_env([&](JNIEnv* env) {
    jstring s = env->NewStringUTF(text.c_str());
    body(env, s);
    env->DeleteLocalRef(s);
  });
}

TEST(VodPlayServerJvm, JavaHostReceivesThePlayInformationOfThePlayServer) {
  const std::string why = qztest::netns_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(std::system("command -v openssl >/dev/null 2>&1"), 0) << "openssl is needed";
  ASSERT_EQ(qztest::start_embedded_jvm(), "");
  ASSERT_EQ(qztest::define_java_classes(
                {"tests/java/core/com/stream/qel/QelCallBack.java", "tests/java/core/com/stream/qel/QelMetric.java",
                 "tests/java/core/com/stream/qel/QelUtils.java", "tests/java/core/com/stream/qel/JniApi.java",
                 "tests/vod/java/com/stream/qel/VodEvents.java"},
                {"com/stream/qel/QelMetric", "com/stream/qel/QelUtils", "com/stream/qel/QelCallBack$Call",
                 "com/stream/qel/QelCallBack", "com/stream/qel/VodEvents"}),
            "");
  qztest::LogCapture logs;
  const qztest::LogTailOnFailure dump{logs};
  qztest::TempDir tmp;
  const qztest::SlicedItem item =
      qztest::make_sliced_item(tmp.path() + "/item.bin", tmp.path() + "/pm", kBlock, 3 * kBlock + 321, 41);
  ASSERT_TRUE(item.ok) << "split (coreutils) is needed";
  std::ofstream(tmp.path() + "/pm/index.mpt") << item.mpt;

  qztest::VodPlayServerLab lab(tmp.path() + "/pm", kPmKey, "index.mpt", "PLAYTYPE=mpt&isFromTracker=1",
                               "cliStreamHash%3D{hash}%26mediaId%3D{hash}%"
                               "26hlsIndex%3Dindex.mpt%26fileKey%3D"
                               "FKJVM%26playType%3Dmpt%26Proxy-AuthId%3DPA-2",
                               {});
  ASSERT_TRUE(lab.ok()) << lab.error();
  qztest::TestTrackerProc& tracker = lab.tracker();
  qztest::OriginProc& server = lab.server();

  // The play-server host the library installs as it loads (linked in by naming
  // it).
  ASSERT_NE(ZikMNetPm::installed(), nullptr);
  jint started = -1;
  with_jstring(tmp.path(), [&](JNIEnv* env, jstring path) {
    started = Java_com_stream_qel_JniApi_init(env, nullptr, path, nullptr);
  });
  ASSERT_EQ(started, 0);
  const auto set = [](const std::string& cfg) {
    jint r = -1;
    with_jstring(cfg, [&](JNIEnv* env, jstring s) { r = Java_com_stream_qel_JniApi_setParam(env, nullptr, s); });
    return r;
  };
  set(std::string("pmKey=") + kPmKey);
  qz_singleton<CClientContext>::instance()->update_config(CClientContext::kLocalIp, lab.engineIp().c_str());
  set("vodInit=fdir=" + tmp.path() + "/cache#port=46000:500#qel=1#cid=81985529216486911#aid=ab13#tkn=" + kToken +
      "#th=" + tracker.addr(0));
  // The VOD mode opens the trackers' sockets on the caller's thread: in the
  // engine's namespace.
  ASSERT_TRUE(lab.inEngine([&] { set("wkm=2"); }));

  const std::string ask = std::string("chan=") + kHashText + "&rqxinfo=1&usize=" + std::to_string(kBlock) +
                          "&pt=mpt&fkey=FK1&fid=F1&ndisk=disk2&fsize=" + std::to_string(item.size) +
                          "&tt=TT7&nduser=u2&ndpwd=" + kPassword + "&ndlgtyp=pwd";
  jint asking = -1;
  ASSERT_TRUE(lab.inEngine([&] {
    with_jstring(ask, [&](JNIEnv* env, jstring s) {
      asking = Java_com_stream_qel_JniApi_requestVodInfoToPlay(env, nullptr, s, nullptr);
    });
  }));
  ASSERT_GT(asking, 0);
  std::string query;
  EXPECT_TRUE(qztest::wait_until([&] { return !(query = event_text(asking, 8197)).empty(); }, std::chrono::seconds(30)))
      << "no event 8197 reached QelCallBack";
  for (const std::string& k : {std::string("chan=") + kHashText, std::string("md5=") + kHashText, std::string("pt=mpt"),
                               std::string("soluty=1"), std::string("fkey=FKJVM"), std::string("tt=TT7"),
                               std::string("ndisk=disk2"), "ph=" + server.addr(0)})
    EXPECT_TRUE(qztest::query_has_item(query, k)) << k << " in " << query;
  const auto quick = server.entries("in", 4012);
  ASSERT_FALSE(quick.empty());
  EXPECT_EQ(quick.back().get("login"), "ok");
  // The play server got the host's token; no log line of the engine shows it.
  const auto tokens = server.entries("vod", 4012);
  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(tokens.back().get("tokenhex"), qztest::hex_of_text(kToken));

  qztest::with_jvm_env([&](JNIEnv* env) { Java_com_stream_qel_JniApi_stopChannel(env, nullptr, asking); });
  set("wkm=1");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  qztest::with_jvm_env([](JNIEnv* env) { Java_com_stream_qel_JniApi_uninit(env, nullptr); });
  qztest::expect_logs_hide(logs, {kPassword, kToken});
  qztest::with_jvm_env([](JNIEnv* env) { freeStaticQelCallbackClazz(env); });
}

}  // namespace
