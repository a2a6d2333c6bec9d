/*
 * Turns a channel's metric record into string maps, in a plain form for metrics and a denser form
 * for state display, each for live and for VOD. Each builder first checks that its live or VOD
 * block is present, then adds values through small put helpers that format into a bounded buffer.
 * Because the first insertion of a key wins, the caller should pass a fresh map: live metrics and
 * live state share many key names but give some of them different text. The records are read
 * without a lock here, so a map built while counters change can mix older and newer values.
 */
#include "engine/reciever_data.h"

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/metric_text.h"
#include "runtime/log.h"

namespace {

// These sizes include the closing NUL, so a 512-byte line carries at most 511 characters. A field
// added early in a composite line can push later ones off its end.
constexpr int kNumberText = 128;  // one number or short value
constexpr int kLiveLine = 512;    // one composite live state line
constexpr int kVodLine = 1024;    // one VOD state line

// Not owned here. The atomic covers the pointer alone: the object behind it must outlive any state
// build that may already have loaded it.
std::atomic<IFirstPieceSource*> g_first_piece_source{nullptr};

// Formats into a buffer of N bytes; longer output is cut there.
template <int N>
std::string textf(const char* format, ...) __attribute__((format(printf, 1, 2)));
template <int N>
std::string textf(const char* format, ...) {
  // vsnprintf ends the text with a NUL even when it cuts it, so building a string from buf is well
  // defined. A negative result means a formatting error, and buf is then not used.
  char buf[N];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return std::string();
  return std::string(buf);
}

// First insertion wins.
void put(QzStrMap& map, const std::string& key, const std::string& value) {
  map.emplace(key, value);
}

// Also takes the int results of share() and part(). Neither can be negative, so the conversion to
// unsigned keeps their value.
void putU(QzStrMap& map, const char* key, unsigned value) {
  put(map, key, textf<kNumberText>("%u", value));
}

void putD(QzStrMap& map, const char* key, int value) {
  put(map, key, textf<kNumberText>("%d", value));
}

// The cast makes the argument match %llu on platforms where uint64_t is unsigned long.
void putLlu(QzStrMap& map, const char* key, uint64_t value) {
  put(map, key, textf<kNumberText>("%llu", static_cast<unsigned long long>(value)));
}

// A fixed text field that its writer may have left without a NUL.
std::string fixedText(const char* field, size_t size) {
  // strnlen stops at the end of the field, so `size` has to be the size of the array itself.
  // Callers pass sizeof of the member; sizeof of a pointer would cut the text short.
  return std::string(field, strnlen(field, size));
}

// Passing null to %s is undefined, so optional texts go through here before they are formatted.
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

void CRecieverData::setFirstPieceSource(IFirstPieceSource* source) {
  g_first_piece_source.store(source);
}

IFirstPieceSource* CRecieverData::firstPieceSource() { return g_first_piece_source.load(); }

// Gives a as a percentage of a + b, rounded down, for two counts that do not overlap. share(90,
// 10) is 90 and share(2, 1) is 66. When a is zero the result is 0, which also avoids dividing by
// zero when both are.
int CRecieverData::share(uint32_t a, uint32_t b) {
  // 64-bit sums: counts near the 32-bit limit neither wrap nor turn negative.
  int64_t sum = static_cast<int64_t>(a) + b;
  if (a < 1 || sum < 1) return 0;
  return static_cast<int>(static_cast<int64_t>(a) * 100 / sum);
}

// Gives p as a percentage of a total that already includes it, unlike share(), which adds its two
// counts. part(200, 10) is 5, and a zero total gives 0. The result may pass 100: part(50, 75) is
// 150. With total 1 and p 30000000 the rate would be 3000000000, so INT_MAX is returned.
int CRecieverData::part(uint32_t total, uint32_t p) {
  if (total < 1 || p < 1) return 0;
  // A part far above its total saturates rather than wrapping past INT_MAX.
  int64_t rate = static_cast<int64_t>(p) * 100 / total;
  return rate > INT_MAX ? INT_MAX : static_cast<int>(rate);
}

// Divides the count by 18 and picks the unit from the result. A count of 36000 gives 2000 and
// prints as "2.000Kpps". The comparisons are strict, so 18000 gives exactly 1000 and still prints
// as "1000.000pps". Float holds about seven digits, so large counts are rounded slightly.
std::string CRecieverData::packetRate(uint32_t count) {
  float x = static_cast<float>(count) / 18;
  if (x > 1000000) return textf<kNumberText>("%5.3fMpps", x / 1000000);
  if (x > 1000) return textf<kNumberText>("%5.3fKpps", x / 1000);
  return textf<kNumberText>("%5.3fpps", x);
}

// ---------------------------------------------------------------- live

void CRecieverData::getLiveMetricData(QzStrMap& map, CChanMetric& m) {
  // Without a live block nothing is added, not even the values that come from m itself, so a
  // caller sees an untouched map rather than a partial one.
  const LiveMetricBlock* lb = m.liveBlock;
  if (lb == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "get live metric, live metric is NULL");
    return;
  }
  put(map, "selfDid", metric_text::hexId(m.selfDid));
  put(map, "selfAddr", metric_text::addrs(m.selfAddr, kChanMetricSelfAddrs, true));
  put(map, "LoginTime", metric_text::dateTime(m.LoginTime));
  put(map, "platform", get_app_platform_str(nullptr));
  putD(map, "netType", m.netType);
  putU(map, "playSeconds", lb->playSeconds);
  putU(map, "m_Period_Ok", lb->m_Period_Ok);
  putU(map, "m_Period_Failed", lb->m_Period_Failed);
  // Success percentage: 95 good and 5 failed periods give 95.
  putU(map, "m_Period_Rate", share(lb->m_Period_Ok, lb->m_Period_Failed));
  putU(map, "m_m3u8_failP", lb->m_m3u8_failP);
  putU(map, "m_playOk_1min", lb->m_playOk_1min);
  putU(map, "m_playFail_1min", lb->m_playFail_1min);
  putU(map, "m_play_Rate", share(lb->m_playOk_1min, lb->m_playFail_1min));
  putU(map, "m_playAll", lb->m_playAll);
  putU(map, "m_playAll_Failed", lb->m_playAll_Failed);
  // This rate runs the other way from m_play_Rate. It is the failed percentage of a total, so 200
  // plays with 10 failures give 5, while m_play_Rate for 190 good and 10 failed gives 95.
  putU(map, "m_playAll_Rate", part(lb->m_playAll, lb->m_playAll_Failed));
  putU(map, "pubTimeoutTs", lb->pubTimeoutTs);
  putU(map, "pubOverTimeTs", lb->pubOverTimeTs);
  putU(map, "pubNotifyFailTs", lb->pubNotifyFailTs);
  putU(map, "recv_ts_ok_t", m.recv_ts_ok_t);
  putU(map, "recv_ts_ok_t_fp", m.recv_ts_ok_t_fp);
  putU(map, "recv_ts_ok_t_fs", m.recv_ts_ok_t_fs);
  // The total already contains the _fp count, so part() is used. With share() the _fp count would
  // enter the sum twice.
  putU(map, "recv_ts_ok_t_rnt", part(m.recv_ts_ok_t, m.recv_ts_ok_t_fp));
  putU(map, "recv_ts_failed_t", m.recv_ts_failed_t);
  putU(map, "recv_ts_try_t", m.recv_ts_try_t);
  putU(map, "recv_ts_failed_t_fs", m.recv_ts_failed_t_fs);
  putU(map, "recv_ts_failed_t_fp", m.recv_ts_failed_t_fp);
  putU(map, "recv_ts_t_rnt", share(m.recv_ts_ok_t, m.recv_ts_failed_t));
  putU(map, "recv_ts_ok_p", lb->recv_ts_ok_p);
  putU(map, "recv_ts_fail_p", lb->recv_ts_fail_p);
  putU(map, "recv_ts_p_rnt", share(lb->recv_ts_ok_p, lb->recv_ts_fail_p));
  putU(map, "recv_ts_ok_qel_p", m.recv_ts_ok_qel_p);
  putU(map, "recv_ts_ok_peer_p", m.recv_ts_ok_peer_p);
  // The peer count comes first, so this is the peer percentage of both sources together: 30 from
  // peers and 70 from qel give 30.
  putU(map, "recv_ts_pf_rnt", share(m.recv_ts_ok_peer_p, m.recv_ts_ok_qel_p));
  putU(map, "recv_ps_all_p", m.recv_ps_all_p);
  putU(map, "recv_ps_try_p", m.recv_ps_try_p);
  putU(map, "recv_ps_p_rnt", share(m.recv_ps_all_p, m.recv_ps_try_p));
  putU(map, "connectedPeers", m.connectedPeers);
  putU(map, "PeerNums", static_cast<unsigned>(m.peerCount()));
  putU(map, "qelActives", m.qelActives);
  put(map, "engineVer", metric_text::engineInfo());
  putU(map, "curMetricSec", metric_text::nowSec());
  // Fetched once so that the four crash values below describe the same record.
  metric_text::CrashInfo crash = metric_text::preCrash();
  putU(map, "preCrashSec", crash.crashSec);
  putU(map, "preCrashRunSec", static_cast<unsigned>(crash.runSec));
  // The "0x" is literal text, so an absent crash prints as "0x0".
  put(map, "preCrashAddr", textf<kNumberText>("0x%llx", static_cast<unsigned long long>(crash.address)));
  put(map, "preCrashThreadName", crash.threadName);
  putU(map, "trStateInfo", m.trStateInfo);
  putU(map, "pushFailTimes", lb->pushFailTimes);
  putU(map, "streamStatus", lb->streamStatus);
  putU(map, "tsFmtError", m.tsFmtError);
  putU(map, "indexDelayNums", lb->indexDelayNums);
  putU(map, "indexDelayTimes", lb->indexDelayTimes);
  putU(map, "indexTotalTimes", lb->indexTotalTimes);
  putU(map, "seederTsNums", m.seederTsNums);
  putU(map, "seederTsUsedMs", m.seederTsUsedMs);
  putU(map, "cdnMode", m.cdnMode);
  putU(map, "cdnM3u8Request", m.cdnM3u8Request);
  putU(map, "cdnM3u8RequestOk", m.cdnM3u8RequestOk);
  putU(map, "cdnM3u8RequestOkUseMs", m.cdnM3u8RequestOkUseMs);
  putU(map, "cdnBlockRequest", m.cdnBlockRequest);
  putU(map, "cdnBlockRequestOk", m.cdnBlockRequestOk);
  putU(map, "cdnBlockRequestOkUseMs", m.cdnBlockRequestOkUseMs);
  putU(map, "firstAddrTrMs", m.firstAddrTrMs);
  // The Drm times go through the 64-bit helper, since putU would drop the upper half of a larger
  // value.
  putLlu(map, "firstRqxDrmIndexMs", m.firstRqxDrmIndexMs);
  putLlu(map, "firstGetDrmIndexMs", m.firstGetDrmIndexMs);
  putLlu(map, "firstRqxDrmInitMs", m.firstRqxDrmInitMs);
  putLlu(map, "firstGetDrmInitMs", m.firstGetDrmInitMs);
  putLlu(map, "firstRqxDrmSegMs", m.firstRqxDrmSegMs);
  putLlu(map, "firstGetDrmSegMs", m.firstGetDrmSegMs);
  putU(map, "qelConNum", m.qelConNum);
  putU(map, "trState", m.trState);
  putD(map, "metricState", m.metricState);
  putD(map, "longLostRtT", m.longLostRtT);
  putD(map, "longTryTimeT", m.longTryTimeT);
  putD(map, "longLostRtQel", m.longLostRtQel);
  putD(map, "longTryTimeQel", m.longTryTimeQel);
  putU(map, "longSpeedT", m.longSpeedT);
  putU(map, "longSpeedQel", m.longSpeedQel);
  putU(map, "latestTsNumsQel", m.latestTsNumsQel);
  // These start-up values are added only in metricState 1. In other states their keys are missing
  // rather than "0", so a consumer has to accept their absence.
  if (m.metricState == 1) {
    putU(map, "tRRtt", m.tRRtt);
    putU(map, "tRTimes", m.tRTimes);
    putU(map, "qelStart", m.qelStart);
    putU(map, "qelRtt", m.qelRtt);
    putU(map, "qelTimes", m.qelTimes);
    putU(map, "firstConnMs", m.firstConnMs);
    putU(map, "firstM3u8Ms", m.firstM3u8Ms);
    putU(map, "tsRtt", m.tsRtt);
    putU(map, "tsTryTimes", m.tsTryTimes);
    putU(map, "tsLostRt", m.tsLostRt);
    putU(map, "tsUseMs", m.tsUseMs);
    putU(map, "flowGopMs", m.flowGopMs);
    putU(map, "flowTsMs", m.flowTsMs);
  }
}

void CRecieverData::getLiveStateData(QzStrMap& map, CChanMetric& m, unsigned option) {
  // Same rule as in getLiveMetricData: no live block, no entries. Many keys below repeat names
  // used there but hold a number followed by extra text, so they suit display rather than number
  // parsing.
  const LiveMetricBlock* lb = m.liveBlock;
  if (lb == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "get live metric, live metric is NULL");
    return;
  }
  // The send rate is a constant, so this line starts with "0.000pps" whatever was sent. Only the
  // qel-udp count changes.
  put(map, "sendpps", textf<kLiveLine>("%5.3fpps qel-udp:%u", 0.0, m.sendQelPkt));
  // The rate text is built separately and then joined, so the 512-byte limit applies only to the
  // part after it.
  put(map, "recvpps", packetRate(m.recvPktTotal) +
                          textf<kLiveLine>(",qel-udp:%u,qel-ts:[%u,%u,%u,%u]", m.recvQelPkt, m.seederTsNums,
                                           m.seederTsUsedMs, m.seederTsAvgMs, m.seederAvgPieces));
  put(map, "selfDid", metric_text::hexId(m.selfDid));
  put(map, "selfAddr", metric_text::addrs(m.selfAddr, kChanMetricSelfAddrs, true));
  // This key carries the STT and BFS values here. The login time itself is appended to UpdateTime
  // below.
  put(map, "LoginTime", textf<kLiveLine>("| STT:%u,BFS:%u", m.pubStt, m.pubBfs));
  // The string from dateTime is a temporary that lives until the end of the full expression, so
  // its c_str() stays valid while textf reads it. The nested calls further down depend on the same
  // rule; keeping such a pointer for a later statement would leave it dangling.
  put(map, "UpdateTime",
      metric_text::dateTime(lb->updateTime) + textf<kLiveLine>(" Login:%s", metric_text::dateTime(m.LoginTime).c_str()));
  putU(map, "m_Period_Ok", lb->m_Period_Ok);
  putU(map, "m_Period_Failed", lb->m_Period_Failed);
  putU(map, "m_Period_Rate", share(lb->m_Period_Ok, lb->m_Period_Failed));
  putU(map, "PeriodMs", lb->PeriodMs);
  putU(map, "m_playOk_1min", lb->m_playOk_1min);
  putU(map, "m_playFail_1min", lb->m_playFail_1min);
  // The success percentage leads the line and the index and state values follow it. The
  // placeholders and arguments match by position only, so a field has to be added to or removed
  // from both at the same place.
  put(map, "m_play_Rate",
      textf<kLiveLine>("%d index(f:%u,dt:%u,dm:%u),trState:%u,trInfoP:%u,cState:%u,L%u->L%u",
                       share(lb->m_playOk_1min, lb->m_playFail_1min), lb->m_m3u8_failP, lb->indexDelayNums,
                       lb->indexDelayTimes, m.trState, m.trStateInfo, lb->streamStatus, lb->lastLevelFrom,
                       lb->lastLevelTo));
  putU(map, "m_playAll", lb->m_playAll);
  putU(map, "m_playAll_Failed", lb->m_playAll_Failed);
  // All-zero tracker addresses are kept here, so an unset slot stays visible and the later ones
  // keep their position. The VOD builders leave such addresses out.
  put(map, "m_playAll_Rate",
      textf<kLiveLine>("%u tracker:%s", part(lb->m_playAll, lb->m_playAll_Failed),
                       metric_text::addrs(m.trAddr, kChanMetricTrAddrs, false).c_str()));
  putU(map, "pubTimeoutTs", lb->pubTimeoutTs);
  putU(map, "pubOverTimeTsOk", lb->pubOverTimeTsOk);
  // The same counter appears as pubOverTimeTs in the metric map. Here the key gains "Fail" to set
  // it apart from the Ok count above.
  putU(map, "pubOverTimeTsFail", lb->pubOverTimeTs);
  put(map, "pubNotifyFailTs",
      textf<kLiveLine>("%u calc:[%u,%ums,%u]", lb->pubNotifyFailTs, lb->calcA, lb->calcMs, lb->calcB));
  putU(map, "recv_ts_ok_t", m.recv_ts_ok_t);
  putU(map, "recv_ts_ok_t_fp", m.recv_ts_ok_t_fp);
  putU(map, "recv_ts_ok_t_fs", m.recv_ts_ok_t_fs);
  putU(map, "recv_ts_ok_t_rnt", part(m.recv_ts_ok_t, m.recv_ts_ok_t_fp));
  putU(map, "recv_ts_failed_t", m.recv_ts_failed_t);
  put(map, "recv_ts_try_t",
      textf<kLiveLine>("%u partTs:%u,gop:[%u,%u]", m.recv_ts_try_t, lb->partTs, lb->gopA, lb->gopB));
  putU(map, "recv_ts_failed_t_fs", m.recv_ts_failed_t_fs);
  putU(map, "recv_ts_failed_t_fp", m.recv_ts_failed_t_fp);
  putU(map, "recv_ts_t_rnt", share(m.recv_ts_ok_t, m.recv_ts_failed_t));
  putU(map, "send_ts_ok_t", m.send_ts_ok_t);
  putU(map, "send_ts_failed_t", m.send_ts_failed_t);
  putU(map, "send_ts_t_rnt", share(m.send_ts_ok_t, m.send_ts_failed_t));
  putU(map, "send_ps_t_total", m.send_ps_t_total);
  putU(map, "send_ps_t_retry", m.send_ps_t_retry);
  putU(map, "send_ps_t_rnt", share(m.send_ps_t_total, m.send_ps_t_retry));
  putU(map, "recv_ts_ok_p", lb->recv_ts_ok_p);
  putU(map, "recv_ts_fail_p", lb->recv_ts_fail_p);
  putU(map, "recv_ts_p_rnt", share(lb->recv_ts_ok_p, lb->recv_ts_fail_p));
  // The qel piece count leads and the sync counters follow in the same text. The percentage two
  // keys below is computed from the raw fields, so the extra text does not affect it.
  put(map, "recv_ts_ok_qel_p",
      textf<kLiveLine>("%u sync-s:[D:%u,P:%u,%u] sync-c:[S:%u,%u,%u,P:%u,O:%u,F:%u]", m.recv_ts_ok_qel_p,
                       lb->syncServerD, lb->syncServerP, lb->syncServerX, lb->syncClientS1, lb->syncClientS2,
                       lb->syncClientS3, lb->syncClientP, lb->syncClientO, lb->syncClientF));
  // A fixed "0", so that readers of this key still find it.
  put(map, "recv_ts_ok_qel_cp_p", "0");
  putU(map, "recv_ts_ok_peer_p", m.recv_ts_ok_peer_p);
  putU(map, "recv_ts_pf_rnt", share(m.recv_ts_ok_peer_p, m.recv_ts_ok_qel_p));
  putU(map, "recv_ps_all_p", m.recv_ps_all_p);
  putU(map, "recv_ps_try_p", m.recv_ps_try_p);
  putU(map, "recv_ps_p_rnt", share(m.recv_ps_all_p, m.recv_ps_try_p));
  putU(map, "send_ts_ok_p", m.send_ts_ok_p);
  putU(map, "send_ts_fail_p", m.send_ts_fail_p);
  putU(map, "send_ts_p_rnt", share(m.send_ts_ok_p, m.send_ts_fail_p));
  putU(map, "send_ps_all_p", m.send_ps_all_p);
  putU(map, "send_ps_try_p", m.send_ps_try_p);
  putU(map, "send_ps_p_rnt", share(m.send_ps_all_p, m.send_ps_try_p));
  putU(map, "lastM3U8Ts", lb->lastM3U8Ts);
  putU(map, "lastRecvTs", lb->lastRecvTs);
  putU(map, "lastPushTs", lb->lastPushTs);
  putU(map, "lastPlayTs", lb->lastPlayTs);
  putU(map, "pubWaitTs", lb->pubWaitTs);
  putU(map, "pushFailTimes", lb->pushFailTimes);
  // `option` has no effect on which keys are built; it is only printed, as the first number of the
  // err pair. The casts fit the values to %d, so one above INT_MAX would show as negative.
  put(map, "cache_INFO",
      textf<kLiveLine>("cache1:%d cache2:%d,bk-nums:max:%d cur:%d,maxBkLen:%d,maxMs:%dms,bks:%d,err(%u,%u)",
                       static_cast<int>(lb->cache1), static_cast<int>(lb->cache2), static_cast<int>(lb->bkNumsMax),
                       static_cast<int>(lb->bkNumsCur), static_cast<int>(lb->maxBkLen), static_cast<int>(lb->maxMs),
                       static_cast<int>(lb->bks), option, m.tsFmtError));
  // Loaded once, so that the null test and the call use the same pointer even if the source is
  // replaced in between. With no source registered the time is shown as 0.
  IFirstPieceSource* source = g_first_piece_source.load();
  unsigned firstPieceMs = source != nullptr ? source->getFirstPieceMs() : 0;
  // The Start labels do not follow the field names: D is tsUseMs, P the first-piece time loaded
  // above, T flowTsMs and F flowGopMs. The metric map has most of these only in metricState 1, but
  // here they are printed in each state. The Drm pairs give the Rqx time before the Get time for
  // index, init and segment.
  put(map, "PeerConn_INFO",
      textf<kLiveLine>("(TP:%d,H:%d,C:%d,A:%d,HR:%d)->(H:%d,B:%d,HR:%d,C:%d) "
                       "Start(S:%u,C:%u,I:%u,D:%u,P:%u,T:%u,F:%u,A:%u) Drm(Ix:%llu,%llu,I:%llu,%llu,S:%llu,%llu)",
                       static_cast<int>(m.connTotal), static_cast<int>(m.connHave), static_cast<int>(m.connCommon),
                       static_cast<int>(m.connActive), static_cast<int>(m.connHighRate),
                       static_cast<int>(m.connHaveOut), static_cast<int>(m.connBusy),
                       static_cast<int>(m.connHighRateOut), static_cast<int>(m.connCommonOut), m.qelStart,
                       m.firstConnMs, m.firstM3u8Ms, m.tsUseMs, firstPieceMs, m.flowTsMs, m.flowGopMs,
                       m.firstAddrTrMs, static_cast<unsigned long long>(m.firstRqxDrmIndexMs),
                       static_cast<unsigned long long>(m.firstGetDrmIndexMs),
                       static_cast<unsigned long long>(m.firstRqxDrmInitMs),
                       static_cast<unsigned long long>(m.firstGetDrmInitMs),
                       static_cast<unsigned long long>(m.firstRqxDrmSegMs),
                       static_cast<unsigned long long>(m.firstGetDrmSegMs)));
  putU(map, "connectedPeers", m.connectedPeers);
  // The leading 0 is fixed text; the four typed counts after it carry the information.
  put(map, "chokePeers", textf<kLiveLine>("0 types:[D=%u,E=%u,U=%u,I=%u]", m.chokeDown, m.chokeError,
                                          m.chokeUnused, m.chokeIdle));
  putU(map, "downTsUsedMs", m.downTsUsedMs);
  putU(map, "downTsUsedMsDFS", m.downTsUsedMsDFS);
  putU(map, "cdnMode", m.cdnMode);
  putU(map, "cdnM3u8Request", m.cdnM3u8Request);
  putU(map, "cdnM3u8RequestOk", m.cdnM3u8RequestOk);
  putU(map, "cdnM3u8RequestOkUseMs", m.cdnM3u8RequestOkUseMs);
  putU(map, "cdnBlockRequest", m.cdnBlockRequest);
  putU(map, "cdnBlockRequestOk", m.cdnBlockRequestOk);
  putU(map, "cdnBlockRequestOkUseMs", m.cdnBlockRequestOkUseMs);
  // The two lists come first and may be long. Once they fill the buffer, the Qel numbers at the
  // end are cut off, not the lists.
  put(map, "LatestTs",
      textf<kLiveLine>("Dts:%s Pts:%s Qel:(P:%u,A:%u,C:%u,L:%u,CL:%u)", orEmpty(m.downTsList), orEmpty(m.pubTsList),
                       m.localPort, m.qelActives, m.commPeers, m.qelTimes, m.qelConnLimit));
  putU(map, "PeerNums", static_cast<unsigned>(m.peerCount()));
  // Keys count up from Peer-0 by position in the record. The index says nothing about identity, so
  // a peer can appear under another key in the next map; the id in the line is what identifies it.
  for (int i = 0; i < m.peerCount(); ++i) {
    const PMData* p = m.peerAt(i);
    // lossB is divided by 100 as an integer, so 250 shows as 2. The line ends with a newline,
    // which the VOD peer line does not have.
    put(map, textf<kNumberText>("Peer-%d", i),
        textf<kLiveLine>("P%d:id=%s,st=%d,A=%s,J=%s,%x,L(%u,%u,%u) T(O:%u,I:%u,B:%u),P(B:%u,V:%u,P:%u)\n", i,
                         metric_text::hexId(p->did).c_str(), p->state, metric_text::peerAddr(p->ip, p->port).c_str(),
                         metric_text::timeOfDay(p->joinTime).c_str(), p->flags, p->rttA, p->lossA, p->lossB / 100,
                         p->tsOut, p->tsIn, p->tsBusy, p->piecesBad, p->piecesValid, p->piecesPending));
  }
  // Counts the records printed, not the slots visited. If only slots 0, 2 and 3 are in use, the
  // keys are LTS-0 to LTS-2 and TsNums is 3, so a reader can loop up to TsNums without gaps.
  unsigned k = 0;
  for (const LtsRecord& r : m.ltsRecords) {
    if (r.ltsTsIdx == 0) continue;
    // The second C value is derived: a ltsCTotal of 10 with a ltsS1 of 4 shows 6. The cast matches
    // the subtraction's result to %u.
    put(map, textf<kNumberText>("LTS-%u", k),
        textf<kLiveLine>("B%u:[%u,%u,%u],D:%u,G:%u,F:%u,R:%u,S:[%u,%u%%],C:[%u,%u],P:[%u,%u],D:[%u,%u]", k, r.ltsTsIdx,
                         r.ltsB2, r.ltsB3, r.ltsD, r.ltsG, r.ltsF, r.ltsR, r.ltsS1, r.ltsSPercent, r.ltsC1,
                         static_cast<unsigned>(r.ltsCTotal - r.ltsS1), r.ltsP1, r.ltsP2, r.ltsD1, r.ltsD2));
    ++k;
  }
  putU(map, "TsNums", k);
}

// ---------------------------------------------------------------- VOD

namespace {

std::string vodAddrs(const CChanMetric& m) {
  // The record carries two tracker addresses; only those are read.
  return metric_text::addrs(m.trAddr, kChanMetricTrAddrs, true);
}

// Limits the stored count to the size of the resource array, so that loops using it cannot index
// past the end however large resNums has grown.
int vodResourceCount(const VodMetricBlock& vb) {
  return vb.resNums < kVodMetricResources ? vb.resNums : kVodMetricResources;
}

// Shared by both LTS loops of the VOD state so that their lines keep one layout. `tail` is
// appended unchanged, and the second loop uses it to mark its entries.
std::string ltsVodLine(unsigned k, const LtsRecord& r, const char* tail) {
  return textf<kVodLine>("B%u:[%u,%u,%u],[D:%u,G:%u,F:%u,R:%u],S[%u,%u%%],C[%u,%u],RP[A:%u,R:%u],O[%u]%s", k,
                         r.ltsTsIdx, r.ltsB2, r.ltsB3, r.ltsD, r.ltsG, r.ltsF, r.ltsR, r.ltsS1, r.ltsSPercent,
                         r.ltsC1, static_cast<unsigned>(r.ltsCTotal - r.ltsS1), r.ltsP1, r.ltsP2, r.ltsO, tail);
}

// Both numbers must match for a name to appear. A playType of 2 with a requestMethod other than 0
// or 1 gives "", as does any other playType except 1.
const char* playKind(const VodMetricBlock& vb) {
  if (vb.playType == 1) return "MPT";
  if (vb.playType == 2) {
    if (vb.requestMethod == 0) return "MPQPush";
    if (vb.requestMethod == 1) return "MPQPull";
  }
  return "";
}

}  // namespace

// Returns how many resource groups were written, after limiting. The result is 0 both when the VOD
// block is missing and when it lists no resources, but only the first case leaves the map
// untouched.
int CRecieverData::getVodMetricData(QzStrMap& map, CChanMetric& m) {
  const VodMetricBlock* vb = m.vodBlock;
  if (vb == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "get vod metric, vod metric is NULL");
    return 0;
  }
  put(map, "engineVer", metric_text::engineInfo());
  put(map, "selfDid", metric_text::hexId(m.selfDid));
  put(map, "selfAddr", metric_text::addrs(m.selfAddr, kChanMetricSelfAddrs, true));
  put(map, "platform", get_app_platform_str(nullptr));
  putD(map, "netType", m.netType);
  // Adds the unit to the value, so 512 becomes "512mb" and is no longer a bare number for a
  // parser. The read and write counters below stay plain.
  auto putMb = [&map](const char* key, unsigned value) { put(map, key, textf<kNumberText>("%umb", value)); };
  putMb("storageTotal", vb->storageTotal);
  putMb("storageLeft", vb->storageLeft);
  putMb("storageAutoUsed", vb->storageAutoUsed);
  putMb("storageUserUsed", vb->storageUserUsed);
  putMb("storageAllowed", vb->storageAllowed);
  putMb("storageMinFree", vb->storageMinFree);
  putU(map, "storageReadT", vb->storageReadT);
  putU(map, "storageReadP", vb->storageReadP);
  putU(map, "storageWriteT", vb->storageWriteT);
  putU(map, "storageWriteP", vb->storageWriteP);
  // This is the count as stored, which can exceed the number of resource groups written below. The
  // function's return value is the bound to use for the indexed keys.
  putU(map, "resNums", vb->resNums);
  putU(map, "peerNums", vb->peerNums);
  putU(map, "cpuHigh", vb->cpuHigh);
  putU(map, "cpuLow", vb->cpuLow);
  putU(map, "cpuHighP", vb->cpuHighP);
  putU(map, "cpuLowP", vb->cpuLowP);
  putU(map, "memLeftHigh", vb->memLeftHigh);
  putU(map, "memLeftLow", vb->memLeftLow);
  putU(map, "memLeftHighP", vb->memLeftHighP);
  putU(map, "memLeftLowP", vb->memLeftLowP);
  // The fixed arrays are read through fixedText because a completely filled one may have no NUL,
  // and a plain string conversion would run on into the next field.
  put(map, "playHash", fixedText(vb->playHash, sizeof vb->playHash));
  put(map, "playNetDisk", fixedText(vb->playNetDisk, sizeof vb->playNetDisk));
  put(map, "playTtNum", fixedText(vb->playTtNum, sizeof vb->playTtNum));
  putLlu(map, "playLength", vb->playLength);
  putD(map, "playCacheType", vb->playCacheType);
  put(map, "LoginTime", metric_text::dateTime(m.LoginTime));
  putU(map, "playSeconds", vb->playSeconds);
  putU(map, "playRequestId", vb->playRequestId);
  putU(map, "playBufferingTimes", vb->playBufferingTimes);
  putU(map, "playBufferingMs", vb->playBufferingMs);
  // Anything other than 1 is reported as "MPQ" here, whereas playKind() gives "" for a type it
  // does not know.
  put(map, "playType", vb->playType == 1 ? "MPT" : "MPQ");
  putU(map, "requestMethod", vb->requestMethod);
  putU(map, "lastPushBk", vb->lastPushBk);
  // These take the same counters that the live maps show as recv_ts_ok_t_fs and the like, under
  // VOD names. A new use of those counters therefore changes both outputs.
  putD(map, "recvBkFromPmT", static_cast<int>(m.recv_ts_ok_t_fs));
  putD(map, "recvBkFromPeerT", static_cast<int>(m.recv_ts_ok_t_fp));
  putU(map, "recvBkFromStorageT", vb->recvBkFromStorageT);
  putD(map, "recvBkFromPmP", static_cast<int>(m.recv_ts_ok_qel_p));
  putD(map, "recvBkFromPeerP", static_cast<int>(m.recv_ts_ok_peer_p));
  putU(map, "recvBkFromStorageP", vb->recvBkFromStorageP);
  putD(map, "flowBlockNum", vb->flowBlockNum);
  put(map, "trAddr", vodAddrs(m));
  int n = vodResourceCount(*vb);
  // The fields of one resource are spread over keys with the same suffix, such as resHash_0 and
  // length_0, and a reader joins them by that number.
  for (int i = 0; i < n; ++i) {
    const VodResRecord& r = vb->resources[i];
    put(map, textf<kNumberText>("resHash_%d", i), fixedText(r.resHash, sizeof r.resHash));
    put(map, textf<kNumberText>("netDisk_%d", i), fixedText(r.netDisk, sizeof r.netDisk));
    put(map, textf<kNumberText>("ttNum_%d", i), fixedText(r.ttNum, sizeof r.ttNum));
    put(map, textf<kNumberText>("length_%d", i),
        textf<kNumberText>("%llu", static_cast<unsigned long long>(r.length)));
    put(map, textf<kNumberText>("cacheType_%d", i), textf<kNumberText>("%d", r.cacheType));
    put(map, textf<kNumberText>("totalBk_%d", i), textf<kNumberText>("%u", r.totalBk));
    put(map, textf<kNumberText>("readyBk_%d", i), textf<kNumberText>("%u", r.readyBk));
    put(map, textf<kNumberText>("shareTimes_%d", i), textf<kNumberText>("%u", r.shareTimes));
    put(map, textf<kNumberText>("shareLast_%d", i), textf<kNumberText>("%u", r.shareLast));
    put(map, textf<kNumberText>("shareBkP_%d", i), textf<kNumberText>("%u", r.shareBkP));
  }
  return n;
}

void CRecieverData::getVodStateData(QzStrMap& map, CChanMetric& m) {
  const VodMetricBlock* vb = m.vodBlock;
  if (vb == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "get vod metric, vod metric is NULL");
    return;
  }
  // Each line gets its key from the number passed in. Since the first insertion wins, a reused
  // number would silently lose the later line.
  auto item = [&map](int i, const std::string& line) { put(map, textf<kNumberText>("Item-%d", i), line); };
  item(0, textf<kVodLine>("version:%s update:%s", metric_text::engineInfo().c_str(),
                          metric_text::dateTime(vb->updateTime).c_str()));
  item(1, textf<kVodLine>("BoxInfo:did:%s addr:%s login:%s", metric_text::hexId(m.selfDid).c_str(),
                          metric_text::addrs(m.selfAddr, kChanMetricSelfAddrs, true).c_str(),
                          metric_text::dateTime(m.LoginTime).c_str()));
  // The allow pair is printed as min then max, taken from storageMinFree and storageAllowed. The
  // io counters are the T ones; the P read counter appears in Item-9.
  item(2, textf<kVodLine>("cpu usage:%u%% memory[total:%umb free:%umb avail:%umb cached:%umb] storage[avail:%umb "
                          "used:[auto:%umb, user:%umb] allow:[min:%umb, max:%umb]] io[read:%u write:%u]",
                          vb->cpuUsage, vb->memTotal, vb->memFree, vb->memAvail, vb->memCached, vb->storageLeft,
                          vb->storageAutoUsed, vb->storageUserUsed, vb->storageMinFree, vb->storageAllowed,
                          vb->storageReadT, vb->storageWriteT));
  item(3, textf<kVodLine>("trState:%u,trP:%u,addr:%s", m.trState, m.trStateInfo, vodAddrs(m).c_str()));
  item(4, textf<kVodLine>("(T)recv-bk(ok):all:%u fromQel:%u fromPeer:%u play:%u try:%u rate(P):%u", m.recv_ts_ok_t,
                          m.recv_ts_ok_t_fs, m.recv_ts_ok_t_fp, vb->playBlocks, vb->downTry,
                          part(m.recv_ts_ok_t, m.recv_ts_ok_t_fp)));
  item(5, textf<kVodLine>("(P)recv-bk ok:%u local:%u fromQel:%u,fromPeer:%u,rate:%u", vb->recvOkP,
                          vb->recvBkFromStorageP, m.recv_ts_ok_qel_p, m.recv_ts_ok_peer_p,
                          static_cast<unsigned>(vb->recvRate)));
  item(6, textf<kVodLine>("(P)recv-ps ok:%u try:%u rate:%u send:%s recv:%s", m.recv_ps_all_p, m.recv_ps_try_p,
                          share(m.recv_ps_all_p, m.recv_ps_try_p), packetRate(m.sendPktTotal).c_str(),
                          packetRate(m.recvPktTotal).c_str()));
  // The begin, want, push and down values are cast for %d, so a 32-bit value of 4294967295 shows
  // as -1. The final mem-inc number is a constant 0.
  item(7, textf<kVodLine>("(P)block-info:request:[%u,%u],begin:%d,want:%d,push:%d,down:%d,localMax:%u,playerSecs:%u,"
                          "startms:%u,mem-inc:%u",
                          vb->playRequestId, vb->playRequestB, static_cast<int>(vb->blockBegin),
                          static_cast<int>(vb->blockWant), static_cast<int>(vb->lastPushBk),
                          static_cast<int>(vb->blockDown), vb->blockLocalMax, vb->playerSecs, vb->startMs, 0u));
  item(8, textf<kVodLine>("(P)ptt-s:[ts-data:%u,ts-task:[%u,%u],times:%u],ptt-c:[times:%u],tryex:[C:%u,S:%u]",
                          m.pttServerTsData, m.pttServerTsTask, m.pttServerTsTaskDone, m.pttServerTimes,
                          m.pttClientTimes, m.pttClientTryEx, m.pttServerTryEx));
  // A zeroTsMs of 0 is shown as 0 ms. Without this test, subtracting a start of 5000 from 0 would
  // wrap to 4294962296. Otherwise the difference is shown: 5200 minus 5000 gives 200.
  unsigned zeroMs = vb->zeroTsMs == 0 ? 0u : static_cast<unsigned>(vb->zeroTsMs - vb->zeroTsStartMs);
  // The last bracket holds the two fixed texts, playAux and the play kind. An unknown kind leaves
  // its place empty but keeps the comma, so the number of fields does not change.
  item(9, textf<kVodLine>("(P)read:tims:%u,waitMs:%u,readMs:%u,wait:%u,discard:%u,res:[N:%u,D:%u,F:%u],0ts:[%d,%ums],"
                          "[%s,%s,%d,%s]",
                          vb->storageReadP, vb->readWaitMs, vb->readMs, vb->readWait, vb->readDiscard,
                          m.pttServerResNew, m.pttServerRes, m.pttResFailed, vb->zeroTsNum, zeroMs,
                          fixedText(vb->playTtNum, sizeof vb->playTtNum).c_str(),
                          fixedText(vb->playNetDisk, sizeof vb->playNetDisk).c_str(), vb->playAux, playKind(*vb)));
  item(10, textf<kVodLine>("(P)state:down:[ST:%u,WN:%u,WT:%u],task:(ST:%u,LN:%u,LF:%u,LE:%u),publish:(CN:%u),"
                           "flower:(ST:%u,CN:%u,CO:%u,CF:%u)",
                           vb->downState, vb->downWaitNum, vb->downWaitTime, vb->taskState, vb->taskLN, vb->taskLF,
                           vb->taskLE, vb->publishCount, vb->flowerState, vb->flowBlockNum, vb->flowerCO,
                           vb->flowerCF));
  item(11, textf<kVodLine>("(P)list(m&s):down->[%s],flower->[%s]", orEmpty(m.downTsList), orEmpty(m.pubTsList)));
  item(12, textf<kVodLine>("(A)unused:chans[PP:%u,PM:%u,PS:%u,PC:%u],client[T:%u,P:%u]", vb->unusedPP, vb->unusedPM,
                           vb->unusedPS, vb->unusedPC, m.pttClientTasks, m.pttClientPeers));
  item(13, textf<kVodLine>("(P)comm:send:[TP:%u,AP:%u,PP:%u,AP:%u],recv:[TP:%u,PP:%u],port:%u", m.sendPktTotal,
                           m.sendAddrPkt, m.sendPeerPkt, m.sendQelPkt, m.recvPktTotal, m.recvQelPkt, m.localPort));
  item(14, textf<kVodLine>("(A)Peer:conn:%u choke:%u,nums:%u,auto-close:%u,locked:%u,serverDesc:%s", m.connectedPeers,
                           m.chokePeers, static_cast<unsigned>(m.peerCount()), m.peersAutoClose, m.peersLocked,
                           orEmpty(m.serverDesc)));
  // Must equal the number of item() calls above, Item-0 to Item-14. Adding or dropping a line
  // means changing this text as well.
  put(map, "stringNums", "15");
  putD(map, "PeerNums", m.peerCount());
  // Uses the same Peer-N keys as the live state but another L group: rttA, lossA, kind and spare,
  // with no flags and no division. A parser has to know which of the two builders made the map.
  for (int i = 0; i < m.peerCount(); ++i) {
    const PMData* p = m.peerAt(i);
    put(map, textf<kNumberText>("Peer-%d", i),
        textf<kVodLine>("P%d:id=%s,st=%d,A=%s,J=%s,L(R:%u,D:%u,R:%u,P:%u) T(O:%u,I:%u,B:%u),P(B:%u,V:%u,P:%u)", i,
                        metric_text::hexId(p->did).c_str(), p->state, metric_text::peerAddr(p->ip, p->port).c_str(),
                        metric_text::timeOfDay(p->joinTime).c_str(), p->rttA, p->lossA, p->kind, p->spare, p->tsOut,
                        p->tsIn, p->tsBusy, p->piecesBad, p->piecesValid, p->piecesPending));
  }
  // Runs on through both loops below, so keys stay consecutive and TsNums covers the repeated
  // entries too.
  unsigned k = 0;
  for (const LtsRecord& r : m.ltsRecords) {
    if (r.ltsTsIdx == 0) continue;
    put(map, textf<kNumberText>("LTS-%u", k), ltsVodLine(k, r, ""));
    ++k;
  }
  // The piece-transfer client's own records, listed once more when it fetched segments.
  for (unsigned extra = 0; extra < 2; ++extra) {
    // Needs at least eight slots in ltsRecords. Slots 6 and 7 were already visited by the loop
    // above, so this adds a second line for them, marked "*". A pttClientTs of 1 admits slot 6
    // only, and 2 or more admits both. With three used slots including 6 and a pttClientTs of 1,
    // LTS-3 is the marked copy and TsNums becomes 4.
    const LtsRecord& r = m.ltsRecords[6 + extra];
    if (m.pttClientTs >= extra + 1 && r.ltsTsIdx != 0) {
      put(map, textf<kNumberText>("LTS-%u", k), ltsVodLine(k, r, "*"));
      ++k;
    }
  }
  putD(map, "TsNums", static_cast<int>(k));
  int n = vodResourceCount(*vb);
  for (int i = 0; i < n; ++i) {
    const VodResRecord& r = vb->resources[i];
    put(map, textf<kNumberText>("RES-%d", i),
        textf<kVodLine>("R%d:[%x,%u,%u,%u],[%u,%u],[%s,%s]", i, r.resBits, r.totalBk, r.readyBk, r.resA, r.resB,
                        r.shareLast, fixedText(r.ttNum, sizeof r.ttNum).c_str(),
                        fixedText(r.netDisk, sizeof r.netDisk).c_str()));
  }
  // The limited count, unlike the raw one in the metric map, so each index below resNums has its
  // RES entry.
  putD(map, "resNums", n);
}
