// The native side of com/stream/qel/JniApi: the library's load and unload
// entry points and the exports. Each export converts its Java arguments, calls
// the flat engine API on the calling Java thread and converts the result back.
// No export returns to Java with an exception pending.
#include <android/log.h>
#include <jni.h>

#include <cstring>
#include <memory>
#include <string>

#include "engine/chan_api.h"
#include "engine/engine_api.h"
#include "engine/jni/live_reciever_tp.h"
#include "engine/jni/vod_reciever_tp.h"
#include "engine/jni_convert.h"
#include "engine/jni_env.h"
#include "engine/qel_callback_refs.h"
#include "engine/rsa_bridge.h"
#include "engine/work_mode_dispatch.h"
#include "runtime/alloc.h"
#include "runtime/crash_catcher.h"
#include "runtime/engine_version.h"
#include "runtime/log.h"
#include "runtime/qz_redact.h"
#include "runtime/url_parser.h"

namespace {

// Bytes in the decrypt output buffer, and also the capacity the RSA bridge is told on entry.
constexpr int kRsaOutput = 512;
// Working space in bytes for one url_parser; startAttribute allocates it anew for each lookup.
constexpr int kParserArena = 20480;

// A Java String argument as engine text; null counts as "".
struct JText {
  // The text alone cannot tell a null argument from an empty one, so isNull keeps the difference
  // for the export that passes null on, getChannelM3u8.
  JText(JNIEnv* env, jstring s) : isNull(s == nullptr), text(jstring2str(env, s)) {}
  const char* c_str() const { return text.c_str(); }
  bool empty() const { return text.empty(); }
  bool isNull;
  std::string text;
};

// A class by name; a missing one leaves no exception pending.
jclass findClass(JNIEnv* env, const char* name) {
  // A failed FindClass raises a Java error, and most JNI calls are not allowed while one is
  // pending, so it is cleared before the caller logs and returns. The result is a local reference,
  // valid on this thread until the native call returns.
  jclass clazz = env->FindClass(name);
  if (clazz == nullptr) qz_jni_clear_exception(env, name);
  return clazz;
}

// Value of a start parameter as a number; found tells whether the key is there.
uint32_t startAttribute(const char* params, const char* key, bool* found) {
  // The arena is declared before the parser that works in it, so it is destroyed after it. It sits
  // on the heap, which keeps 20480 bytes off the stack of the calling Java thread. Nothing of the
  // parse survives the call: a second key means a second full parse.
  std::unique_ptr<char[]> arena(new char[kParserArena]);
  url_parser parser(arena.get(), kParserArena);
  parser.parse(params, '&', '=', 1);
  // Presence is reported separately because the number cannot show it: a missing key and "key=0"
  // both give 0.
  if (found != nullptr) *found = parser.attribute(key, nullptr) != nullptr;
  return static_cast<uint32_t>(parser.attribute_u32(key, 0));
}

// Chooses who consumes the data. With "eproxy=1" the key is found and 1 >= 1 gives kRecvProxy;
// with "eproxy=0" or no such key the answer is kRecvJava. The signed cast matters too: a value of
// 2147483648 or more turns negative and also ends as kRecvJava.
uint8_t receiverType(const char* params) {
  bool found = false;
  uint32_t eproxy = startAttribute(params, "eproxy", &found);
  return found && static_cast<int32_t>(eproxy) >= 1 ? CRecieverBase::kRecvProxy : CRecieverBase::kRecvJava;
}

// An engine text handed to Java; texts that came from outside may be any bytes.
jstring toJava(JNIEnv* env, const char* text) {
  // A null text becomes an empty Java string. The clear comes after the conversion so that an
  // error raised by it, such as lack of memory, does not travel back to Java with the return
  // value.
  jstring s = str2jstring(env, text != nullptr ? text : "");
  qz_jni_clear_exception(env, "toJava");
  return s;
}

// Hands the receiver to the channel; false when there is no such channel. A channel
// without a publisher does not take it: it is destroyed here rather than left behind.
bool registerReceiver(int chan, ChanReciever* receiver) {
  // The result settles who owns the receiver. On false the caller still owns it and must delete
  // it. On true the caller must not touch the pointer again, because the channel has it or it was
  // destroyed below; deleting it then would free it twice.
  int taken = use_chan_byid(chan, [receiver](IChanTask* task) { return task->register_reader(receiver); });
  if (taken < 0) return false;
  if (taken == 0) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()chan:%d has no publisher for the receiver", __LINE__, __FUNCTION__, chan);
    delete receiver;
  }
  return true;
}

// Shared body of both VOD exports. The three classes and the parameters are checked before a
// channel is started, so a failure there leaves no channel behind. The receiver is built last,
// once there is a channel id to register it with.
int vodStart(JNIEnv* env, jstring jparams, jstring jignored) {
  jclass metric = findClass(env, "com/stream/qel/QelMetric");
  if (metric == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()find QelMetric.class failed \n", __LINE__, __FUNCTION__);
    return -1;
  }
  jclass callback = findClass(env, "com/stream/qel/QelCallBack");
  if (callback == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()find QelCallBack.class failed\n", __LINE__, __FUNCTION__);
    return -1;
  }
  jclass utils = findClass(env, "com/stream/qel/QelUtils");
  if (utils == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()find QelUtils.class failed \n", __LINE__, __FUNCTION__);
    return -1;
  }
  JText ignored(env, jignored);  // read and not used
  if (jparams == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()chann params is null \n", __LINE__, __FUNCTION__);
    return -1;
  }
  JText params(env, jparams);
  uint8_t type = receiverType(params.c_str());
  // Only the low byte counts: "rqxinfo=1" stays 1, while 256 becomes 0 and reads as if the key
  // were missing.
  uint8_t rqxinfo = static_cast<uint8_t>(startAttribute(params.c_str(), "rqxinfo", nullptr) & 0xff);
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()startInternalVodChannel receiver type:%d, rqxinfo:%d", __LINE__, __FUNCTION__,
                      type, rqxinfo);
  // The rqxinfo parameter alone picks the engine call. Which of the two Java methods was used
  // makes no difference, since both pass their arguments here unchanged.
  int chan = rqxinfo != 0 ? requestVodInfoToPlay(params.c_str(), nullptr, type, nullptr)
                          : startVodChannel(params.c_str(), nullptr, type, nullptr);
  // Ids start at 1, so 0 and the negative codes are failures; Java sees them all as -1 and the
  // engine's own code is lost here.
  if (chan < 1) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()channMng get Vod Channel failed.", __LINE__, __FUNCTION__);
    return -1;
  }
  CVodRecieverTP* receiver = new CVodRecieverTP(env, callback, metric, type);
  // False means the channel was no longer found by its id, so the receiver was not handed over and
  // is still ours to delete.
  if (!registerReceiver(chan, receiver)) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()channMng get Vod Channel failed.", __LINE__, __FUNCTION__);
    delete receiver;
    return -1;
  }
  // Updated only after the registration succeeded, so a failed VOD start leaves the static class
  // references as they were. startChannel does this earlier, before its channel is started.
  setStaticQelCallbackClazz(env, &callback);
  setStaticQelUtilsClazz(env, &utils);
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()<-- startInternalVodChannel completed", __LINE__, __FUNCTION__);
  return chan;
}

// The crash catcher, installed when the library loads.
void registerSigaction() { engine_register_catch_crash_android(); }

}  // namespace

extern "C" {

// The JavaVM pointer is kept rather than an environment: a JNIEnv belongs to one thread, while the
// VM pointer is valid on every thread and is what a native thread needs to attach. The returned
// number is the JNI version the library asks for; the VM refuses to load a library that returns
// one it does not support.
JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  g_jni_load_state.store(1);
  g_jvm.store(vm);
  registerSigaction();
  return JNI_VERSION_1_4;
}

JNIEXPORT void JNICALL JNI_OnUnload(JavaVM*, void*) {
  // The VM pointer is cleared before the load state moves from 1 to 2, so whoever reads state 2
  // also finds the pointer already null.
  g_jvm.store(nullptr);
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()<-- jni_onUnload begin", __LINE__, __FUNCTION__);
  g_jni_load_state.store(2);
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()<-- jni_onUnload complete", __LINE__, __FUNCTION__);
}

JNIEXPORT void jni_log_init() {
  __android_log_print(ANDROID_LOG_INFO, kQzLogTag, "--> %s QZ_LOG_MAX_LEVEL:%d", "jni_log_init", 6);
  __android_log_print(ANDROID_LOG_INFO, kQzLogTag, "<-- %s qz_LOG_MAX_LEVEL:%d", "jni_log_init", 6);
}

JNIEXPORT int ota_start() { return -1; }

JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_init(JNIEnv* env, jobject, jstring jpath, jstring jdata) {
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()<-- init", __LINE__, __FUNCTION__);
  int result = 0;
  // When isInit() already reports true, both arguments are ignored and the answer is 0. A second
  // call therefore cannot change the path or the data of a running engine.
  if (!isInit()) {
    jclass rsa = findClass(env, "com/stream/qel/RsaHelper");
    if (rsa == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "L:%d %s()find RsaHelper.class failed \n", __LINE__, __FUNCTION__);
      return -2;
    }
    // The class is handed over before init runs, so the RSA bridge has it by the time the engine
    // starts. It is looked up here because FindClass on a Java thread uses the application's class
    // loader, which a natively attached thread does not get.
    rsa_setRsaClazz(env, &rsa);
    // The local reference ends here, so the bridge has to hold a reference of its own; a local one
    // would not be valid on engine threads anyway.
    env->DeleteLocalRef(rsa);
    JText path(env, jpath);
    JText data(env, jdata);
    QZ_LOG_LEVEL_RECORD(6, "L:%d %s()appname  : %s", __LINE__, __FUNCTION__, qz_get_appname());
    // The start's own code reaches the host: a failed start is not reported as success.
    result = init(path.c_str(), data.c_str());
    QZ_LOG_LEVEL_RECORD(6, "L:%d %s()jni_onLoad: %d", __LINE__, __FUNCTION__, g_jni_load_state.load());
  }
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()<-- init completed", __LINE__, __FUNCTION__);
  return result;
}

JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_uninit(JNIEnv*, jobject) {
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()<-- uninit", __LINE__, __FUNCTION__);
  uninit();
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()<-- uninit completed", __LINE__, __FUNCTION__);
  return 0;
}

JNIEXPORT void JNICALL Java_com_stream_qel_JniApi_updateChannel(JNIEnv* env, jobject, jint chan, jstring jattr) {
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()<-- updateChannel:%i", __LINE__, __FUNCTION__, chan);
  JText attr(env, jattr);
  updateChannel(chan, attr.c_str());
}

// Works in the opposite order to vodStart: the receiver is built first and the channel started
// afterwards. From the moment the receiver exists, each failing path has to delete it; the class
// checks return earlier, while there is nothing to free.
JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_startChannel(JNIEnv* env, jobject, jstring jinit, jstring jparams,
                                                               jobject listener) {
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()<-- startChannel", __LINE__, __FUNCTION__);
  jclass metric = findClass(env, "com/stream/qel/QelMetric");
  if (metric == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()find QelMetric.class failed \n", __LINE__, __FUNCTION__);
    return -1;
  }
  JText initAttr(env, jinit);
  JText params(env, jparams);
  uint8_t type = receiverType(params.c_str());
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()startChannel receiver type:%d", __LINE__, __FUNCTION__, type);
  CLiveRecieverTP* receiver = nullptr;
  if (listener != nullptr) {
    // The type of the second argument selects the constructor. listener is a plain jobject, so
    // this receiver calls instance methods on it; the other branch passes a jclass and gets the
    // form that calls static methods. Changing the declared type of either variable would silently
    // switch the form.
    receiver = new CLiveRecieverTP(env, listener, metric, type);
  } else {
    // Only a start without a listener needs these two classes, so a host that passes a listener
    // can do without them.
    jclass utils = findClass(env, "com/stream/qel/QelUtils");
    if (utils == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "L:%d %s()find QelUtils.class failed \n", __LINE__, __FUNCTION__);
      return -1;
    }
    jclass callback = findClass(env, "com/stream/qel/QelCallBack");
    if (callback == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "L:%d %s()find QelCallBack.class failed\n", __LINE__, __FUNCTION__);
      return -1;
    }
    receiver = new CLiveRecieverTP(env, callback, metric, type);
    setStaticQelCallbackClazz(env, &callback);
    setStaticQelUtilsClazz(env, &utils);
  }
  int chan = startLiveChannel(initAttr.c_str(), params.c_str(), nullptr, type, nullptr);
  // The && keeps a failed start, with an id of 0 or less, from reaching the registration. Both
  // ways of failing leave the receiver in our hands, so the single delete below serves them both.
  // When registerReceiver destroyed it, the answer was true and the delete is not reached.
  if (chan > 0 && registerReceiver(chan, receiver)) {
    QZ_LOG_LEVEL_RECORD(6, "L:%d %s()<-- startChannel completed", __LINE__, __FUNCTION__);
    return chan;
  }
  QZ_LOG_LEVEL_ERR(1, "L:%d %s()channMng getChannel failed.\n", __LINE__, __FUNCTION__);
  delete receiver;
  return -1;
}

JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_setChannelState(JNIEnv* env, jobject, jstring jchan, jint state,
                                                                  jint value) {
  // Checked before the conversion, because JText would turn null into an empty channel name. A
  // string that is really empty passes on to the engine.
  if (jchan == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()<-- set chan state: chanId is null", __LINE__, __FUNCTION__);
    return -1;
  }
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()<-- setChannelState:%d,%d", __LINE__, __FUNCTION__, state, value);
  JText chan(env, jchan);
  return setChannelState(chan.c_str(), state, value);
}

JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_requestVodInfoToPlay(JNIEnv* env, jobject, jstring jparams,
                                                                       jstring jignored) {
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()<-- requestVodInfoToPlay", __LINE__, __FUNCTION__);
  return vodStart(env, jparams, jignored);
}

JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_startVodChannel(JNIEnv* env, jobject, jstring jparams,
                                                                  jstring jignored) {
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()<-- startVodChannel", __LINE__, __FUNCTION__);
  return vodStart(env, jparams, jignored);
}

JNIEXPORT jstring JNICALL Java_com_stream_qel_JniApi_getLocalChannels(JNIEnv* env, jobject) {
  char* text = getLocalChannels();
  jstring result = toJava(env, text);
  // Freed only after toJava has made the Java string from it, and with free_ex, the counterpart of
  // the engine's mallocEx; plain free or delete would not match the allocator.
  if (text != nullptr) free_ex(text);
  return result;
}

JNIEXPORT jstring JNICALL Java_com_stream_qel_JniApi_getChannelM3u8(JNIEnv* env, jobject, jstring jname) {
  JText name(env, jname);
  // Null and "" reach the engine as two different requests, so a null Java name is passed on as a
  // null pointer instead of JText's empty text.
  char* text = getChannelM3u8(name.isNull ? nullptr : name.c_str());
  jstring result = toJava(env, text);
  if (text != nullptr) free_ex(text);
  return result;
}

JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_requestData(JNIEnv*, jobject, jint chan, jlong offset) {
  // The log shows only the low 32 bits: an offset of 5000000000 is printed as 705032704. The
  // engine call below gets all 64 bits. A negative offset arrives there as a huge one, -1 as
  // 18446744073709551615.
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()requestData chanId<==%d, offset<==%d", __LINE__, __FUNCTION__, chan,
                      static_cast<int>(offset & 0xffffffff));
  return requestData(chan, static_cast<uint64_t>(offset));
}

JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_requestDataByBlockName(JNIEnv* env, jobject, jint chan,
                                                                         jstring jname) {
  if (jname == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()<-- request by block name: block name is null", __LINE__, __FUNCTION__);
    return -1;
  }
  JText name(env, jname);
  // Null and empty names are told apart only for the log; Java gets -1 for both. The channel id is
  // not checked here, unlike in requestDataFromBlockName.
  if (name.empty()) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()<-- request by block name: block name is empty", __LINE__, __FUNCTION__);
    return -1;
  }
  return requestDataByBlockName(chan, name.c_str());
}

JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_requestDataFromBlockName(JNIEnv* env, jobject, jint chan,
                                                                           jstring jname) {
  // An id of 0 is refused along with the negative ones, in line with the start exports, which give
  // out ids from 1 upwards.
  if (chan <= 0) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()request from block name chanId < 0", __LINE__, __FUNCTION__);
    return -1;
  }
  if (jname == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()<-- request from block name: block name is null", __LINE__, __FUNCTION__);
    return -1;
  }
  JText name(env, jname);
  if (name.empty()) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()<-- request from block name: block name is empty", __LINE__, __FUNCTION__);
    return -1;
  }
  return requestDataFromBlockName(chan, name.c_str());
}

JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_requestDataFromBlockId(JNIEnv*, jobject, jint chan, jint block) {
  // The cast keeps the bits, so a block of -1 is passed on as 4294967295 and not refused here.
  return requestDataFromBlockId(chan, static_cast<uint32_t>(block));
}

JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_stopChannel(JNIEnv*, jobject, jint chan) {
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()stop channel<==%d", __LINE__, __FUNCTION__, chan);
  // Whatever the engine answers is not passed on: Java gets 0 for an unknown channel as well.
  stopChannel(chan);
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()stop channel==>%d", __LINE__, __FUNCTION__, chan);
  return 0;
}

JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_setParam(JNIEnv* env, jobject, jstring jcfg) {
  if (jcfg == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()<-- set param, cfg is null", __LINE__, __FUNCTION__);
    return -1;
  }
  JText cfg(env, jcfg);
  return setParam(cfg.c_str());
}

JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_setNetworkState(JNIEnv* env, jobject, jint state, jstring jip) {
  if (jip == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()<-- set network state: localIp is null", __LINE__, __FUNCTION__);
    return -1;
  }
  JText ip(env, jip);
  // A state change always needs an address with it: with a null or empty one the call ends in -1
  // and the engine does not hear of the new state, whatever its value.
  if (ip.empty()) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()<-- set network state: localIp is empty", __LINE__, __FUNCTION__);
    return -1;
  }
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()state = %d localIp:%s", __LINE__, __FUNCTION__, state, ip.c_str());
  return setNetworkState(state, ip.c_str());
}

JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_setRunningMode(JNIEnv*, jobject, jint mode) {
  setRunningMode(mode);
  return 0;
}

JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_setTransMask(JNIEnv*, jobject, jint mask) {
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()TransMask = %d", __LINE__, __FUNCTION__, mask);
  return setTransMask(mask);
}

JNIEXPORT void JNICALL Java_com_stream_qel_JniApi_setUpnpResult(JNIEnv* env, jobject, jint chan, jstring jresult) {
  JText result(env, jresult);
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()uPnP's result:chan:%d,%s", __LINE__, __FUNCTION__, chan, result.c_str());
  setUpnpResult(chan, result.c_str());
}

JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_setLog(JNIEnv*, jobject, jboolean screen, jint level) {
  // A jboolean is an unsigned byte, so any nonzero value is brought down to exactly 1 for the
  // engine. The level is passed on unchanged.
  int flag = screen ? 1 : 0;
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()setLog:%d", __LINE__, __FUNCTION__, flag);
  return setLog(flag, level);
}

JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_notifyBuffering(JNIEnv*, jobject, jint chan, jint times, jint ms) {
  // The casts serve the log format only, where -1 would show as 4294967295; the engine call gets
  // the signed values.
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()notifyBuffering:%d,times:%u,%ums", __LINE__, __FUNCTION__, chan,
                      static_cast<unsigned>(times), static_cast<unsigned>(ms));
  notifyBuffering(chan, times, ms);
  return 0;
}

JNIEXPORT void JNICALL Java_com_stream_qel_JniApi_flushLog(JNIEnv*, jobject) {
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()flushLog", __LINE__, __FUNCTION__);
}

JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_getRand(JNIEnv*, jobject) { return getRand(); }

JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_isBlockCached(JNIEnv*, jobject, jint chan, jint block) {
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()isBlockCached chanId:%d, blockId:%d", __LINE__, __FUNCTION__, chan, block);
  return isBlockCached(chan, block);
}

JNIEXPORT jstring JNICALL Java_com_stream_qel_JniApi_getVersion(JNIEnv* env, jobject) {
  // This text is not freed, in contrast to the ones from getLocalChannels and getChannelM3u8,
  // which are handed over to the caller.
  return toJava(env, getVersion());
}

JNIEXPORT void JNICALL Java_com_stream_qel_JniApi_sendFrontLog(JNIEnv* env, jobject, jint chan, jstring jtext) {
  if (jtext == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()frontLog is NULL", __LINE__, __FUNCTION__);
    return;
  }
  JText text(env, jtext);
  sendFrontLog(chan, text.c_str());
}

JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_getDownSpeed(JNIEnv*, jobject, jint chan) {
  // The answer for a bad id is 0 and not -1, so Java cannot tell it from a channel that is
  // downloading nothing; only the log shows the difference.
  if (chan <= 0) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()chanId:%d is not correct", __LINE__, __FUNCTION__, chan);
    return 0;
  }
  return getDownSpeed(chan);
}

JNIEXPORT jbyteArray JNICALL Java_com_stream_qel_JniApi_encryptByPrivateKey(JNIEnv*, jobject, jbyteArray,
                                                                            jbyteArray) {
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()encryptByPrivateKey", __LINE__, __FUNCTION__);
  return nullptr;
}

JNIEXPORT jbyteArray JNICALL Java_com_stream_qel_JniApi_decryptByPrivateKey(JNIEnv*, jobject, jbyteArray,
                                                                            jbyteArray) {
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()decryptByPrivateKey", __LINE__, __FUNCTION__);
  return nullptr;
}

JNIEXPORT jbyteArray JNICALL Java_com_stream_qel_JniApi_encryptByPublicKey(JNIEnv*, jobject, jbyteArray,
                                                                           jbyteArray) {
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()encryptByPublicKey", __LINE__, __FUNCTION__);
  return nullptr;
}

JNIEXPORT jbyteArray JNICALL Java_com_stream_qel_JniApi_decryptByPublicKey(JNIEnv* env, jobject, jbyteArray jcontent,
                                                                           jbyteArray jkey) {
  int contentLen = 0;
  int keyLen = 0;
  // Held as char[] so that delete[] releases both copies on each way out. The log lines below
  // print only pointers and lengths, which keeps the key and the content themselves out of the
  // log.
  std::unique_ptr<char[]> content(ConvertJByteaArrayToChars(env, jcontent, &contentLen));
  std::unique_ptr<char[]> key(ConvertJByteaArrayToChars(env, jkey, &keyLen));
  __android_log_print(ANDROID_LOG_DEBUG, kQzLogTag, "content_: %p  len:%d", static_cast<void*>(content.get()),
                      contentLen);
  __android_log_print(ANDROID_LOG_DEBUG, kQzLogTag, "key_: %p  len:%d", static_cast<void*>(key.get()), keyLen);
  std::unique_ptr<unsigned char[]> dest(new unsigned char[kRsaOutput]);
  // Used in both directions: on entry it tells the bridge the room in dest, 512 bytes, and after a
  // successful decrypt it holds the length of the result.
  unsigned destLen = kRsaOutput;
  // The bridge serves engine threads only; on this Java thread it refuses and nothing is produced.
  rsa_setPublicKey(reinterpret_cast<const unsigned char*>(key.get()), static_cast<unsigned>(keyLen));
  int rc = rsa_decryptByPublicKey_1(reinterpret_cast<const unsigned char*>(content.get()),
                                    static_cast<unsigned>(contentLen), dest.get(), &destLen);
  // Only a successful decrypt's length counts: a too-large answer reports a size beyond the buffer.
  if (rc != 0) destLen = 0;
  __android_log_print(ANDROID_LOG_DEBUG, kQzLogTag, "dest: %p  len:%d", static_cast<void*>(dest.get()),
                      static_cast<int>(destLen));
  jbyteArray result = ConvertCharsToJByteaArray(env, dest.get(), static_cast<int>(destLen));
  // Creating the Java array can fail for lack of memory; the error is cleared so that the export
  // does not return with it pending.
  qz_jni_clear_exception(env, "decryptByPublicKey result");
  return result;
}

JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_qelEngineInit(JNIEnv*, jobject) {
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()qelEngineInit", __LINE__, __FUNCTION__);
  return 0;
}

JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_setAndGetPort(JNIEnv*, jobject, jint port) {
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()<-- set get port", __LINE__, __FUNCTION__);
  return apiSetGetHttpPort(port);
}

JNIEXPORT jstring JNICALL Java_com_stream_qel_JniApi_getStandardM3u8(JNIEnv* env, jobject, jint chan) {
  // Used only for the failure log. The Java string is made from the text up to its terminating
  // zero, not from this length.
  uint32_t length = 0;
  // Our own copy, taken under the map's lock: the map's text may be freed meanwhile.
  char* text = copyStandardM3u8(chan, length);
  if (text == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()<-- getStandardM3u8 failed:%d,%u", __LINE__, __FUNCTION__, chan, length);
    return toJava(env, "");
  }
  jstring result = toJava(env, text);
  free_ex(text);
  return result;
}

JNIEXPORT void JNICALL Java_com_stream_qel_JniApi_initEngineProxyBuffer(JNIEnv* env, jobject, jint chan,
                                                                        jint blockLength, jlong totalLength,
                                                                        jint solution, jint brand, jstring jlink,
                                                                        jint blockMap) {
  // The link is redacted for the log only; the engine gets it in full. The redacted text is a
  // temporary that lives until the log call ends, so its c_str() must not be kept for later.
  JText link(env, jlink);
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()<-- init engine buffer chan:%d, bkLen:%d, %llu, solution:[%d,%d], blockMap:%d, link:%s",
                      __LINE__, __FUNCTION__, chan, blockLength, static_cast<unsigned long long>(totalLength),
                      solution, brand, blockMap, qz_redact_secrets(link.c_str()).c_str());
  // solution, brand and blockMap are cut to their low byte, so 256 arrives as 0 although the log
  // line above shows 256. The two lengths become unsigned: a negative one turns into a very large
  // size.
  apiBufferInitChan(chan, static_cast<uint32_t>(blockLength), static_cast<uint64_t>(totalLength),
                    static_cast<uint8_t>(solution), static_cast<uint8_t>(brand), link.c_str(),
                    static_cast<uint8_t>(blockMap));
}

JNIEXPORT void JNICALL Java_com_stream_qel_JniApi_setBlockDecryptKey(JNIEnv* env, jobject, jint chan, jstring jkey) {
  // Unlike its neighbours this export writes no log line, which keeps the key out of the log. A
  // null key is passed on as an empty text.
  JText key(env, jkey);
  setApiBufferAesKey(chan, key.c_str());
}

JNIEXPORT jint JNICALL Java_com_stream_qel_JniApi_closeEngineProxyBuffer(JNIEnv*, jobject, jint chan) {
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()<-- close engine buffer chan:%d", __LINE__, __FUNCTION__, chan);
  return apiBufferCloseChan(chan);
}

}  // extern "C"
