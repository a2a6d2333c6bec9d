/*
 * Hands a channel's output to Java or, for segments of the proxy types, to the buffer manager. The
 * constructors take global references to a listener or a callback class, and whether m_listener is
 * null later decides between instance and static calls. A Java call follows one path: check the
 * target, open a JavaCall, find the method by name and signature, convert the arguments, call,
 * then clear any exception before returning. Metrics and state go to Java even for proxy types,
 * after the manager has seen the record. close() or the destructor ends in clean(), which drops
 * the references, so later Java publishing fails with -1.
 */
#include "engine/jni/reciever_base.h"

#include <climits>

#include "engine/i_buffer_mgr.h"
#include "engine/jni/java_call.h"
#include "engine/jni_convert.h"
#include "engine/jni_env.h"
#include "runtime/log.h"

namespace {

// Takes the reference by address and nulls it, so a second call on the same variable does nothing.
void deleteGlobal(JNIEnv* env, jobject& ref) {
  if (ref != nullptr) env->DeleteGlobalRef(ref);
  ref = nullptr;
}

}  // namespace

// m_listener stays null here, and that is what routes later calls to static methods. A class that
// could not be referenced is only logged: the object still exists, and publishing to Java then
// answers -1.
CRecieverBase::CRecieverBase(JNIEnv* env, jclass callbackClazz, jclass metricClazz, uint8_t type)
    : m_listener(nullptr), m_callbackClazz(nullptr), m_metricClazz(nullptr), m_hashCode(0), m_lastTsIdx(0),
      m_lastOffset(0), m_lastTotalLen(0), m_reserved(0), m_stateOption(0), m_recvType(type) {
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()CRecieverTPS", __LINE__, __FUNCTION__);
  // The class references passed in are valid only on this thread and until the native call
  // returns; global ones can be used later from engine threads.
  if (metricClazz != nullptr) m_metricClazz = static_cast<jclass>(env->NewGlobalRef(metricClazz));
  if (callbackClazz != nullptr) m_callbackClazz = static_cast<jclass>(env->NewGlobalRef(callbackClazz));
  qz_jni_clear_exception(env, "CRecieverTPS NewGlobalRef");
  if (m_metricClazz == nullptr) QZ_LOG_LEVEL_ERR(1, "L:%d %s()could find the QelMetric.class", __LINE__, __FUNCTION__);
  if (m_callbackClazz == nullptr)
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()could not find the QelCallBack.class", __LINE__, __FUNCTION__);
}

// m_callbackClazz stays null in this form, so javaCheckRecvBuffer() answers false for it. The hash
// code serves only as the hc label in the onPublishTs log, so failing to get it does not stop
// construction.
CRecieverBase::CRecieverBase(JNIEnv* env, jobject listener, jclass metricClazz, uint8_t type)
    : m_listener(nullptr), m_callbackClazz(nullptr), m_metricClazz(nullptr), m_hashCode(0), m_lastTsIdx(0),
      m_lastOffset(0), m_lastTotalLen(0), m_reserved(0), m_stateOption(0), m_recvType(type) {
  if (listener != nullptr) m_listener = env->NewGlobalRef(listener);
  if (metricClazz != nullptr) m_metricClazz = static_cast<jclass>(env->NewGlobalRef(metricClazz));
  qz_jni_clear_exception(env, "CRecieverTPL NewGlobalRef");
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()CRecieverTPL", __LINE__, __FUNCTION__);
  if (listener == nullptr) return;
  jclass clazz = env->GetObjectClass(listener);
  if (clazz == nullptr) {
    qz_jni_clear_exception(env, "CRecieverTPL GetObjectClass");
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()GetObjectClass failed.", __LINE__, __FUNCTION__);
    return;
  }
  // The lookup goes through the listener's runtime class, so an overridden hashCode() is the one
  // that answers.
  jmethodID hashCode = env->GetMethodID(clazz, "hashCode", "()I");
  if (hashCode == nullptr) {
    qz_jni_clear_exception(env, "CRecieverTPL hashCode lookup");
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()could not find the methodID", __LINE__, __FUNCTION__);
  } else {
    m_hashCode = env->CallIntMethod(listener, hashCode);
    // The returned value is undefined while an exception is pending, so it is replaced by 0.
    if (qz_jni_clear_exception(env, "listener.hashCode")) m_hashCode = 0;
  }
  env->DeleteLocalRef(clazz);
}

CRecieverBase::~CRecieverBase() {
  clean();
}

// Works on attached and unattached threads and may be called repeatedly, since the members are
// null after the first success. With no VM, or when attaching fails, the references stay set.
void CRecieverBase::clean() {
  if (m_listener == nullptr && m_callbackClazz == nullptr && m_metricClazz == nullptr) return;
  JavaVM* vm = g_jvm.load();
  if (vm == nullptr) return;
  JNIEnv* env = nullptr;
  bool attached = false;
  // CJniAttach is not usable here because it gives no env on a thread that is already attached,
  // and a receiver may be released from a Java thread.
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK) {
    if (qz_jni_attach(vm, &env) != JNI_OK || env == nullptr) return;
    attached = true;
  }
  // deleteGlobal() needs a jobject lvalue and a jclass member cannot bind to it, so copies are
  // deleted and the members are nulled separately below.
  jobject callback = m_callbackClazz;
  jobject metric = m_metricClazz;
  deleteGlobal(env, callback);
  deleteGlobal(env, metric);
  deleteGlobal(env, m_listener);
  m_callbackClazz = nullptr;
  m_metricClazz = nullptr;
  // Only an attachment made here is undone; detaching a Java thread would take away the env its
  // own callers still use.
  if (attached) vm->DetachCurrentThread();
}

void CRecieverBase::close() {
  if (m_listener == nullptr && m_callbackClazz == nullptr && m_metricClazz == nullptr) return;
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()ChanReciever,close!", __LINE__, __FUNCTION__);
  clean();
}

// An empty map gives an empty HashMap. If one key or value cannot be converted, the partly filled
// HashMap is dropped and null is returned. Java exceptions are cleared here, so the caller only
// has to test for null and release the local reference.
jobject CRecieverBase::toHashMap(JNIEnv* env, const QzStrMap& map) {
  jclass mapClazz = env->FindClass("java/util/HashMap");
  if (mapClazz == nullptr) {
    qz_jni_clear_exception(env, "HashMap");
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()could not find the HashMap.class", __LINE__, __FUNCTION__);
    return nullptr;
  }
  jmethodID init = env->GetMethodID(mapClazz, "<init>", "()V");
  // A failed constructor lookup leaves an exception pending, and a second lookup must not be made
  // in that state; the single null test on put then covers both.
  jmethodID put = init != nullptr
                      ? env->GetMethodID(mapClazz, "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;")
                      : nullptr;
  if (put == nullptr) {
    qz_jni_clear_exception(env, "HashMap methods");
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()could not find the HashMap.class<init>", __LINE__, __FUNCTION__);
    env->DeleteLocalRef(mapClazz);
    return nullptr;
  }
  jobject result = env->NewObject(mapClazz, init);
  // A null result keeps the loop from starting, and control still reaches the release of mapClazz.
  if (qz_jni_clear_exception(env, "new HashMap")) result = nullptr;
  for (auto it = map.begin(); result != nullptr && it != map.end(); ++it) {
    jstring key = str2jstring(env, it->first.c_str());
    jstring value = str2jstring(env, it->second.c_str());
    if (key == nullptr || value == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "L:%d %s()map text failed", __LINE__, __FUNCTION__);
      if (key != nullptr) env->DeleteLocalRef(key);
      if (value != nullptr) env->DeleteLocalRef(value);
      env->DeleteLocalRef(result);
      result = nullptr;
      break;
    }
    jobject old = env->CallObjectMethod(result, put, key, value);
    // put answers the value the key held before. After an exception that value is meaningless, so
    // it is nulled ahead of the delete.
    if (qz_jni_clear_exception(env, "HashMap.put")) old = nullptr;
    // Each pair's references go at once: a map of a few hundred keys stays within any frame.
    if (old != nullptr) env->DeleteLocalRef(old);
    env->DeleteLocalRef(key);
    env->DeleteLocalRef(value);
  }
  env->DeleteLocalRef(mapClazz);
  return result;
}

// Shared tail of onPublishMetric and onPublishState; the flag picks both the Java method name and
// the map builder. It returns Java's answer, or -1 when there is no target, no attachment, no
// frame, no method or no map, or when Java threw.
int CRecieverBase::publishRecord(int chanId, CChanMetric& metric, bool state) {
  const char* name = state ? "onState" : "onMetric";
  if (m_listener == nullptr && m_callbackClazz == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()find QelCallBack.class failed\n", __LINE__, __FUNCTION__);
    return -1;
  }
  JavaCall call(50);
  if (!call.attached()) {
    if (state && m_listener == nullptr)
      QZ_LOG_LEVEL_ERR(1, "L:%d %s()attached failed", __LINE__, __FUNCTION__);
    else
      QZ_LOG_LEVEL_RECORD(6, "L:%d %s()attached failed.", __LINE__, __FUNCTION__);
    return -1;
  }
  if (!call.framed()) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()PublishTs,PushLocalFrame failed.", __LINE__, __FUNCTION__);
    return -1;
  }
  JNIEnv* env = call.env();
  // The signature must name java.util.Map, the parameter type Java declares, although the object
  // passed is a HashMap; JNI matches signatures exactly.
  JavaMethod method = call.method(m_listener, m_callbackClazz, name, "(ILjava/util/Map;)I");
  if (!method.ok()) {
    QZ_LOG_LEVEL_FATERR(0, "L:%d %s()GetMethodID %s failed.", __LINE__, __FUNCTION__, name);
    return -1;
  }
  // Virtual, so the derived receiver chooses which pairs the record contributes.
  jobject map = state ? createStateDataMap(env, metric) : createMetricDataMap(env, metric);
  if (map == nullptr) return -1;
  jint answer = method.callInt(env, chanId, map);
  env->DeleteLocalRef(map);
  // Deleting a local reference is permitted while an exception is pending, so the check can follow
  // it. The answer is discarded if Java threw.
  if (qz_jni_clear_exception(env, name)) return -1;
  return answer;
}

int CRecieverBase::onPublishMetric(int chanId, unsigned long startClock, CChanMetric& metric) {
  if (isProxy()) {
    // The manager receives the record by reference before the map is built, so anything it writes
    // there reaches Java too. Without a manager the record goes on unchanged.
    if (IBufferMgr* mgr = qz_get_buffer_mgr()) mgr->getChanMetric(chanId, startClock, metric);
  }
  return publishRecord(chanId, metric, false);
}

int CRecieverBase::onPublishState(int chanId, unsigned long startClock, CChanMetric& metric) {
  if (isProxy()) {
    if (IBufferMgr* mgr = qz_get_buffer_mgr()) mgr->getChanMetric(chanId, startClock, metric);
  }
  return publishRecord(chanId, metric, true);
}

// For proxy types the result is the manager's, or 0 without one, and the Java path is not entered.
// Otherwise it is Java's answer, or -1 on failure. extra, dataType and startPlayer matter only to
// the proxy push; the Java path leaves startPlayer untouched.
int CRecieverBase::onPublishTs(int chanId, unsigned tsIdx, const unsigned char* data, unsigned len, unsigned offset,
                               unsigned pace, unsigned totalLen, unsigned extra, int requestId,
                               unsigned char dataType, unsigned char& startPlayer) {
  if (isProxy()) {
    IBufferMgr* mgr = qz_get_buffer_mgr();
    if (mgr == nullptr) return 0;
    return mgr->push(chanId, dataType, tsIdx, data, len, offset, pace, totalLen, extra, requestId, startPlayer);
  }
  bool listener = m_listener != nullptr;
  // Only the piece at offset 0 is logged, which keeps the later pieces of a segment out of the
  // log.
  if (offset == 0) {
    if (listener)
      QZ_LOG_LEVEL_RECORD(6, "L:%d %s()<==(hc:%d)chan_id:%d tsIdx:%d len:%d,%u", __LINE__, __FUNCTION__, m_hashCode,
                          chanId, tsIdx, len, totalLen);
    else
      QZ_LOG_LEVEL_RECORD(6, "L:%d %s()<==(hc:%d)chan_id:%d tsIdx:%d len:%d totalLen:%d offset:%d requestId:%d",
                          __LINE__, __FUNCTION__, m_hashCode, chanId, tsIdx, len, totalLen, offset, requestId);
  }
  if (!listener && m_callbackClazz == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()find QelCallBack.class failed\n", __LINE__, __FUNCTION__);
    return -1;
  }
  // The length is narrowed to int for the Java array, so a value above INT_MAX would turn
  // negative. Null data is accepted with length 0 and gives an empty array.
  if (len > INT_MAX || (data == nullptr && len > 0)) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()bad push length:%u", __LINE__, __FUNCTION__, len);
    return -1;
  }
  JavaCall call(20);
  if (!call.attached()) {
    QZ_LOG_LEVEL_RECORD(6, "L:%d %s()attached failed.", __LINE__, __FUNCTION__);
    return -1;
  }
  if (!call.framed()) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()PublishTs,PushLocalFrame failed.", __LINE__, __FUNCTION__);
    return -1;
  }
  JNIEnv* env = call.env();
  // The static form with a request id of 1 or more uses an overload that takes a byte position.
  // Its arguments after the array are position, request id and pace; the other overload takes a
  // start of 0, the length and pace as a long. Signature and argument types must change together.
  bool positional = !listener && requestId >= 1;
  JavaMethod method = call.method(m_listener, m_callbackClazz, "onDataAvail", positional ? "(II[BJII)I" : "(II[BIIJ)I");
  if (!method.ok()) {
    QZ_LOG_LEVEL_FATERR(0, "L:%d %s()GetMethodID failed.", __LINE__, __FUNCTION__);
    return -1;
  }
  jbyteArray bytes = ConvertCharsToJByteaArray(env, data, static_cast<int>(len));
  // A failed conversion ends the static form here, while a listener is still called with a null
  // array.
  if (bytes == nullptr && !listener) {
    QZ_LOG_LEVEL_FATERR(0, "L:%d %s()convert byte failed in push!", __LINE__, __FUNCTION__);
    return -1;
  }
  jint answer;
  if (positional) {
    // Position of this piece in the whole stream, counting each segment as totalLen bytes: segment
    // 3 of 1000 bytes at offset 200 gives 3200. The product is widened first, because segment 5000
    // of 1000000 bytes is 5000000000, beyond 32 bits.
    jlong position = static_cast<jlong>(static_cast<uint64_t>(tsIdx) * totalLen + offset);
    answer = method.callInt(env, chanId, static_cast<jint>(tsIdx), bytes, position, requestId, static_cast<jint>(pace));
  } else {
    answer = method.callInt(env, chanId, static_cast<jint>(tsIdx), bytes, 0, static_cast<jint>(len),
                            static_cast<jlong>(pace));
  }
  if (bytes != nullptr) env->DeleteLocalRef(bytes);
  if (qz_jni_clear_exception(env, "onDataAvail")) answer = -1;
  // Reached only after a Java call, so proxy pushes and earlier failures leave these values as
  // they were. The offset moves by what Java answered: offset 2000 with answer 500 stores 2500,
  // with -1 it stays 2000.
  m_lastTsIdx = tsIdx;
  m_lastTotalLen = totalLen;
  m_lastOffset = answer >= 0 ? offset + static_cast<unsigned>(answer) : offset;
  return answer;
}

// Playlist text is passed on for proxy types only; Java is not told, and 0 is returned. The
// pointer goes by reference, so the manager can change the caller's pointer.
int CRecieverBase::onPublishM3u8(int chanId, unsigned char*& text, unsigned short len, unsigned value) {
  if (text == nullptr || len == 0 || !isProxy()) return 0;
  IBufferMgr* mgr = qz_get_buffer_mgr();
  return mgr != nullptr ? mgr->pushTirnM3u8(chanId, text, len, value) : 0;
}

// Unlike onPublishM3u8, this does not test the receiver type: whenever a manager exists, the
// playlist goes to it.
int CRecieverBase::onPublishRPDPlaylist(int chanId, RPDPlaylistBase* playlist, unsigned char& trackChanged) {
  if (playlist == nullptr) return 0;
  IBufferMgr* mgr = qz_get_buffer_mgr();
  if (mgr == nullptr) {
    // Only the delivery layer makes playlists, and it registers the manager.
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()no buffer manager for the playlist, chan:%d", __LINE__, __FUNCTION__, chanId);
    return 0;
  }
  return mgr->pushRPDPlaylist(chanId, playlist, trackChanged);
}

int CRecieverBase::onUpdateDrmIndex(int chanId, vs_vector& index) {
  IBufferMgr* mgr = qz_get_buffer_mgr();
  return mgr != nullptr ? mgr->updateDrmIndex(chanId, index) : 0;
}

// Only a listener is called; the static form ends after its log entry. A null ip is logged as
// empty text and reaches Java as an empty String through str2jstring().
void CRecieverBase::onUpdateInternetIP(int chanId, const char* ip, unsigned short localPort) {
  if (m_listener == nullptr) {
    QZ_LOG_LEVEL_RECORD(6, "L:%d %s()<==chan_id:%d,onUpdateInternetIPToStaticCall,externIP:%s,localPort:%u", __LINE__,
                        __FUNCTION__, chanId, ip != nullptr ? ip : "", localPort);
    return;
  }
  QZ_LOG_LEVEL_RECORD(6, "L:%d %s()<==chan_id:%d,onUpdateInternetIPToListenerCall,externIP:%s,localPort:%u", __LINE__,
                      __FUNCTION__, chanId, ip != nullptr ? ip : "", localPort);
  JavaCall call(0);
  if (!call.attached()) {
    QZ_LOG_LEVEL_RECORD(6, "L:%d %s()attached failed.", __LINE__, __FUNCTION__);
    return;
  }
  JNIEnv* env = call.env();
  JavaMethod method = call.method(m_listener, nullptr, "onNatReq", "(ILjava/lang/String;I)V");
  if (!method.ok()) {
    QZ_LOG_LEVEL_FATERR(0, "L:%d %s()GetMethodID failed.", __LINE__, __FUNCTION__);
    return;
  }
  jstring text = str2jstring(env, ip);
  method.callVoid(env, chanId, text, static_cast<jint>(localPort));
  qz_jni_clear_exception(env, "onNatReq");
  // No framed() check is made on this path, so the string is released explicitly.
  if (text != nullptr) env->DeleteLocalRef(text);
}

// Nothing is returned, so a failure shows only in the log. The two strings are not deleted one by
// one but left to the local frame.
void CRecieverBase::onEvent(int chanId, int code, const char* name, const char* value) {
  if (m_listener == nullptr && m_callbackClazz == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()find QelCallBack.class failed\n", __LINE__, __FUNCTION__);
    return;
  }
  JavaCall call(10);
  if (!call.attached()) {
    QZ_LOG_LEVEL_FATERR(0, "L:%d %s()attached failed.", __LINE__, __FUNCTION__);
    return;
  }
  if (!call.framed()) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()PublishTs,PushLocalFrame failed.", __LINE__, __FUNCTION__);
    return;
  }
  JNIEnv* env = call.env();
  JavaMethod method =
      call.method(m_listener, m_callbackClazz, "onEvent", "(IILjava/lang/String;Ljava/lang/String;)V");
  if (!method.ok()) {
    QZ_LOG_LEVEL_FATERR(0, "L:%d %s()GetMethodID onEvent failed.", __LINE__, __FUNCTION__);
    return;
  }
  jstring jname = str2jstring(env, name);
  jstring jvalue = str2jstring(env, value);
  method.callVoid(env, chanId, code, jname, jvalue);
  qz_jni_clear_exception(env, "onEvent");
}

// Asks the callback class whether it can take len bytes of a segment. Failures of any kind, a Java
// exception included, count as false, so the caller sees them as no room.
bool CRecieverBase::javaCheckRecvBuffer(int chanId, unsigned tsIdx, unsigned len, unsigned totalLen, int requestId) {
  if (m_callbackClazz == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()find QelCallBack.class failed\n", __LINE__, __FUNCTION__);
    return false;
  }
  JavaCall call(20);
  if (!call.attached()) {
    QZ_LOG_LEVEL_RECORD(6, "L:%d %s()attached failed.", __LINE__, __FUNCTION__);
    return false;
  }
  if (!call.framed()) {
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()PublishTs,PushLocalFrame failed.", __LINE__, __FUNCTION__);
    return false;
  }
  JNIEnv* env = call.env();
  JavaMethod method = call.method(nullptr, m_callbackClazz, "onCheckRecvDataBuffer", "(IIIJI)I");
  if (!method.ok()) {
    QZ_LOG_LEVEL_FATERR(0, "L:%d %s()GetMethodID failed.", __LINE__, __FUNCTION__);
    return false;
  }
  // Start of the segment, computed as in onPublishTs but without an offset, and widened for the
  // same reason.
  jlong position = static_cast<jlong>(static_cast<uint64_t>(tsIdx) * totalLen);
  jint answer = method.callInt(env, chanId, static_cast<jint>(tsIdx), static_cast<jint>(len), position, requestId);
  if (qz_jni_clear_exception(env, "onCheckRecvDataBuffer")) return false;
  // With len 1000, an answer of 1000 is enough and 999 is not.
  return answer >= static_cast<jint>(len);
}
