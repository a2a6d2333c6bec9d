/*
 * Downloads live segments piece by piece from common peers and a server peer, one DownloadTask per
 * segment. A task begins with a subscription, a pushed segment or the base class; TaskStart sends
 * the first requests, and TaskTryNext then decides on each tick whether to wait, ask again, bring
 * in a new peer or end the task. Pieces that arrive are passed to the live server for relaying,
 * and the contiguous start of a segment can be handed to a play subscriber. The tasks share the
 * "twc" limits, which are atomics, while the subscriber's fields are guarded by playMu_.
 */
#include "live/live_ptp_client.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "engine/i_chan_task.h"
#include "engine/i_comm_base.h"
#include "engine/object_value.h"
#include "live/i_live_client_ready.h"
#include "live/i_live_down_engine.h"
#include "live/live_ptp_server.h"
#include "live/live_setting_numbers.h"
#include "p2p/peer_trans_base.h"
#include "p2p/ptp_defs.h"
#include "p2p/ptt_message.h"
#include "p2p/storage_object.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_time.h"
#include "runtime/string_utils.h"
#include "runtime/sys_log_sync.h"

namespace {

// "twc": written by the setting call under the engine lock, read by every live channel.
constexpr uint8_t kTwcDefault[6] = {2, 4, 5, 20, 80, 2};
// A value outside its minimum and maximum is replaced by the default, not moved to the nearest
// bound: 9 for the first number, whose range is 1 to 4, becomes 2.
constexpr uint8_t kTwcMin[6] = {1, 1, 1, 5, 10, 2};
constexpr uint8_t kTwcMax[6] = {4, 8, 8, 80, 100, 10};
std::atomic<uint8_t> g_twc[6] = {{2}, {4}, {5}, {20}, {80}, {2}};

// The one-byte counters stop at 255. Wrapping to 0 would make a much-used slot look as if it had
// never been asked.
uint8_t inc8(uint8_t v) { return v == 0xFF ? v : static_cast<uint8_t>(v + 1); }
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

bool has_server(const DownloadTask* t) { return t->up.used(); }

}  // namespace

CLivePTPClient::CLivePTPClient() = default;
CLivePTPClient::~CLivePTPClient() = default;

const char* CLivePTPClient::name() const { return chanTask() != nullptr ? chanTask()->m_shortName : ""; }

// ---- the "twc" setting ----

void CLivePTPClient::set_live_pttclient_param(const char* text) {
  long v[6];
  bool empty[6];
  // Fewer than six numbers leave the whole setting as it was. An empty field, by contrast, resets
  // that one number to its default.
  if (live_setting_numbers(text, v, empty, 6) < 6) return;
  for (int i = 0; i < 6; ++i) {
    long x = empty[i] ? kTwcDefault[i] : v[i];
    uint8_t stored = x < kTwcMin[i] || x > kTwcMax[i] ? kTwcDefault[i] : static_cast<uint8_t>(x);
    g_twc[i].store(stored, std::memory_order_relaxed);
  }
}

LivePttClientParam CLivePTPClient::pttclientParam() {
  LivePttClientParam p;
  // Each number is loaded on its own, so a reader running beside the setting call can see some new
  // values and some old ones. Every one is still within its range.
  p.noAnswerFactor = g_twc[0].load(std::memory_order_relaxed);
  p.maxUpRequests = g_twc[1].load(std::memory_order_relaxed);
  p.maxTurns = g_twc[2].load(std::memory_order_relaxed);
  p.twcReserved = g_twc[3].load(std::memory_order_relaxed);
  p.upSkipPercent = g_twc[4].load(std::memory_order_relaxed);
  p.upSkipSteps = g_twc[5].load(std::memory_order_relaxed);
  return p;
}

void CLivePTPClient::resetPttclientParam() {
  for (int i = 0; i < 6; ++i) g_twc[i].store(kTwcDefault[i], std::memory_order_relaxed);
}

uint8_t CLivePTPClient::requestType(uint8_t deliveryType) {
  switch (deliveryType) {
    case kTypeNoCommon:
      return 1;
    case kTypeBest:
      return 2;
    case kTypeSubscribe:
      return 11;
    default:
      return 12;
  }
}

// ---- helpers ----

DownloadTask* CLivePTPClient::findTask(uint32_t tsIdx) {
  // New tasks are pushed to the front, so the search meets the latest one first.
  for (DownloadTask* t = tasks().front(); t != nullptr; t = tasks().next(t)) {
    if (t->tsIdx == tsIdx) return t;
  }
  return nullptr;
}

CLivePTPServer* CLivePTPClient::liveServer() {
  // The cast gives null when the transfer part has another kind of server, and the callers here
  // then skip the relay work.
  return trans() != nullptr ? dynamic_cast<CLivePTPServer*>(trans()->getServer()) : nullptr;
}

void CLivePTPClient::setReason(DownloadTask* t, const char* reason) {
  QZ_LOG_LEVEL_RECORD(6, "[%s] PTPClient,task end(%s),ts:%u,downTag:%u,ps:[%u,%u]", name(), reason, t->tsIdx,
                      t->downTag, t->newPieces, t->pieceCount);
}

void CLivePTPClient::markRunning(DownloadTask* t, uint64_t now) {
  t->state = 1;
  t->firstRound = 1;
  t->firstPieceMs = 0;
  t->stepStartMs = now;
  t->lastAdvanceMs = now;
}

// Creates the task and puts it at the front of the list. check_play_subscribe relies on that place
// when it picks a segment to follow. When creation fails, neither the list nor the start counter
// is touched.
DownloadTask* CLivePTPClient::newTask(StorageObject* obj, uint32_t downTag, uint32_t timeoutMs, uint64_t now) {
  DownloadTask* t = createTask(obj, downTag, timeoutMs);
  if (t == nullptr) return nullptr;
  t->startMs = now;
  tasks().push_front(t);
  startedWindow.add(1);
  return t;
}

// ---- starting a task ----

bool CLivePTPClient::askServer(DownloadTask* t, uint8_t reqType) {
  Peer* p = t->up.get();
  // The limit is tested before the count goes up, so with the default of 4 the counts 0 to 4 pass
  // and the sixth request is refused.
  if (p == nullptr || t->up.requests > pttclientParam().maxUpRequests || trans() == nullptr) return false;
  t->up.retryRound = t->retryRound;
  t->up.requests = inc8(t->up.requests);
  t->mode = inc8(t->mode);
  // The state moves one step per request and stops at kSlotDone, from where TaskTryResendPiece
  // leaves the server out.
  t->up.state = std::min<uint8_t>(static_cast<uint8_t>(t->up.state + 1), kSlotDone);
  t->up.stepAsked = 0;
  // 0 and 100 are percentages here: the server is asked for the whole segment.
  t->up.stepRecv = 100;
  trans()->sendRequest(t->object, p, t->timeoutMs, p->nextMsgSeq(), t->downTag, reqType);
  return true;
}

// Splits the segment into equal percent ranges, one for each common peer asked, and returns how
// many were asked. With 3 peers the share is 33 and the ranges are 0-33, 33-66 and 66-99. A limit
// of 1 with 4 peers asks the first usable peer for 0-25.
uint32_t CLivePTPClient::askCommon(DownloadTask* t, uint32_t limit) {
  const uint32_t n = t->commPeers;
  if (n == 0 || trans() == nullptr) return 0;
  const uint32_t share = 100 / n;
  uint32_t k = 0;
  for (int i = 0; i < t->commPeers && i < DownloadTask::kCommonSlots && k < limit; ++i) {
    TaskPeer& s = t->common[i];
    Peer* p = s.get();
    // A skipped slot does not raise k, so the next usable peer takes the range it would have had
    // and no gap opens between the ranges.
    if (p == nullptr || s.sub != 0) continue;
    const uint32_t from = k * share;
    const uint32_t to = from + share;
    s.state = 1;
    s.stepAsked = static_cast<uint16_t>(from);
    s.stepRecv = static_cast<uint16_t>(to);
    s.requests = inc8(s.requests);
    s.retryRound = t->retryRound;
    trans()->sendRequestEx(t->object, p, t->downTag, p->nextMsgSeq(), t->timeoutMs, kRangeSendMs, kRangeMaxPs,
                           static_cast<uint8_t>(from), static_cast<uint8_t>(to), t->retryRound);
    ++k;
  }
  return k;
}

// Returns false when the task has to end, and true both when requests went out and when it should
// merely be tried again later. The round number goes up before anything is sent, because the range
// requests carry it, and goes back when nothing could be sent.
bool CLivePTPClient::TaskStart(DownloadTask* t, uint64_t now) {
  const uint64_t elapsed = now > t->startMs ? now - t->startMs : 0;
  const uint8_t savedTry = t->retryRound;
  uint8_t reqType = requestType(t->kind);
  bool sent = false;

  if (t->kind == kTypeSubscribe) {
    // The subscribed peer pushes: nothing is asked until it had its chance.
    if (elapsed < kStepMs || t->commPeers < 2 || turns(t) == 0) {
      // Marked as running although nothing was asked, since TaskGetCanTryMs ends a task whose
      // state is not 1.
      markRunning(t, now);
      return true;
    }
    ++t->retryRound;
    reqType = 11;
  } else if (t->commPeers == 0) {
    if (!has_server(t)) {
      // With no peer at all the task waits for one to join, for up to half of its time-out.
      if (elapsed < t->timeoutMs / 2) return true;
      QZ_LOG_LEVEL_RECORD(6, "PTPClient,empty-valid Peers!");
      setReason(t, "start(empty valid Peer)");
      return false;
    }
    ++t->retryRound;
    if (!askServer(t, reqType)) {
      t->retryRound = savedTry;
      QZ_LOG_LEVEL_RECORD(6, "[%s] PTPClient,can't to start downTask:tsIdx:%u,downTag:%d,valid-peer:%u!,comm-peer:%u",
                          name(), t->tsIdx, static_cast<int>(t->downTag), 0u, 0u);
      return true;
    }
    sent = true;
  } else {
    ++t->retryRound;
  }

  if (t->commPeers > 0) {
    // The server is spared while the common peers still have time. For a segment of 4000 ms it is
    // wanted after 2000 ms, or earlier, once kStepMs has passed, if the time already spent before
    // the task (waitMs) plus the elapsed time reaches 4000 ms.
    const bool wantServer =
        elapsed > t->durationMs / 2 || (elapsed > kStepMs && elapsed + t->waitMs >= t->durationMs);
    bool error = !wantServer;
    uint32_t asked;
    // The server is asked for everything, so one common peer is enough beside it. If it is not
    // wanted or refuses, all usable common peers share the segment instead.
    if (wantServer && askServer(t, reqType)) {
      sent = true;
      asked = askCommon(t, 1);
    } else {
      asked = askCommon(t, DownloadTask::kCommonSlots);
    }
    if (!sent && asked == 0) {
      t->retryRound = savedTry;
      // Failing to send is final when just the common peers were tried. If the server was wanted
      // too, the task stays for another attempt.
      if (error) {
        QZ_LOG_LEVEL_RECORD(6, "PTPClient,exception validCommPeers!");
        setReason(t, "start(error Peer)");
        CSysLogSync::static_syslog_to_server(1, "[%s] taskStart failed(send)!tsIdx=%u", name(), t->tsIdx);
        return false;
      }
      QZ_LOG_LEVEL_RECORD(6, "[%s] PTPClient,can't to start downTask:tsIdx:%u,downTag:%d,valid-peer:%u!,comm-peer:%u",
                          name(), t->tsIdx, static_cast<int>(t->downTag), 0u, static_cast<unsigned>(t->commPeers));
      return true;
    }
    if (asked > 0) sent = true;
  }

  if (sent) {
    markRunning(t, now);
    t->sub[1] = inc8(t->sub[1]);
  }
  return true;
}

bool CLivePTPClient::TaskRestart(DownloadTask* t, uint64_t now) {
  // The step's data is reset first, so that TaskStart splits the segment afresh among the peers
  // present now.
  TaskResetDataForNextStep(t);
  QZ_LOG_LEVEL_RECORD(6, "[%s] PTPClient,too slow and restart to get ts:%u,downTag:%u,turns:%u", name(), t->tsIdx,
                      t->downTag, static_cast<unsigned>(turns(t)));
  return TaskStart(t, now);
}

// ---- each tick ----

uint64_t CLivePTPClient::TaskGetCanTryMs(DownloadTask* t, uint64_t now) {
  // Completion is tested before the deadline, so a segment that became whole on the last tick
  // still counts as a success. A pieceCount of 0 means the size is not known yet and must not pass
  // as complete.
  if (t->pieceCount != 0 && t->nextMissing >= t->pieceCount) {
    setReason(t, "success finish");
    return 0;
  }
  if (t->state != 1) {
    setReason(t, "exception(state) finish");
    return 0;
  }
  if (t->commPeers == 0 && !has_server(t)) {
    setReason(t, "exception(null peers) finish");
    return 0;
  }
  uint64_t end = t->startMs + t->timeoutMs;
  if (now >= end) {
    setReason(t, "failed(timout) finish");
    return 0;
  }
  // The time left is above 0 here, which lets the caller read 0 as "finished", whatever the reason
  // was.
  return end - now;
}

bool CLivePTPClient::TaskTryNext(DownloadTask* t, uint64_t now) {
  // Guards the unsigned subtractions below, which would give huge times if the clock were behind
  // the start.
  if (now < t->startMs) return true;
  // Runs before the end test, so that a segment which has just become complete can still be handed
  // to the subscriber.
  check_play_subscribe(t, now);
  const uint64_t left = TaskGetCanTryMs(t, now);
  if (left == 0) {
    t->state = 3;
    return false;
  }
  // With less than 800 ms left no further request is made; the task waits for what is already on
  // its way.
  if (left <= 799) return true;
  const uint64_t elapsed = now - t->startMs;
  // An advance within the last 100 ms counts as good progress, and the task is left alone until
  // the segment's duration has passed.
  if (now - t->lastAdvanceMs < 100 && elapsed < t->durationMs) return true;
  if (now >= t->stepStartMs + kStepMs) {
    t->stepStartMs = now - ((now - t->stepStartMs) % kStepMs);
    if (!TaskGotoNextStep(t, now)) {
      t->state = 3;
      return false;
    }
  } else if (quietResendDue(t, now)) {
    // Waiting for the step would cost most of a short segment's duration for the few
    // pieces a lossy link drops.
    t->lastResendMs = now;
    TaskTryResendPiece(t);
  }
  if (step(t) != 1) return true;
  const LivePttClientParam prm = pttclientParam();
  // Gives up early when no piece has come at all. With the default factor 2 and a 4000 ms segment
  // this takes more than 8000 ms, a server asked beyond its limit, and either no common peers or
  // too many turns. A task that never asked a server is not ended here but by its time-out.
  if (elapsed > static_cast<uint64_t>(prm.noAnswerFactor) * t->durationMs && t->pieceCount == 0 &&
      t->up.requests > prm.maxUpRequests && (t->commPeers == 0 || turns(t) > prm.maxTurns)) {
    QZ_LOG_LEVEL_RECORD(6, "PTPClient,server no answer!ts:%u,downTag:%u,peers:%u,used:%ums,firstRtt:%u", t->tsIdx,
                        t->downTag, static_cast<unsigned>(t->commPeers), static_cast<unsigned>(elapsed),
                        static_cast<unsigned>(t->up.rttMs));
    t->state = 3;
    return false;
  }
  const uint64_t since = now - t->stepStartMs;
  // A peer that joined late is brought in early in the step, or at any time while the size is
  // unknown.
  if (newPeers(t) > 0 && (since <= 299 || t->pieceCount == 0)) {
    TaskTryStartNewPeer(t, now);
  } else if (since > 399 && t->pieceCount != 0 && t->window < t->pieceCount) {
    // Moving the step's start forward puts the next step off by 400 ms while the window grows.
    // With 1200 pieces a window of 500 becomes 1000 and then 1200.
    t->stepStartMs += 400;
    t->window = std::min(t->window + 500, t->pieceCount);
  }
  return true;
}

bool CLivePTPClient::TaskGotoNextStep(DownloadTask* t, uint64_t now) {
  t->firstRound = inc8(t->firstRound);
  t->stepStartMs = now;
  // Without a known piece count there is no list of missing pieces to send, so the request starts
  // over.
  if (t->pieceCount == 0) return TaskRestart(t, now);
  t->lastResendMs = now;
  TaskTryResendPiece(t);
  return true;
}

// Tells whether the task has been silent long enough to ask again before the step ends. Silence is
// counted from the later of the last new piece and the start of the step, so a fresh step gets its
// own waiting time.
bool CLivePTPClient::quietResendDue(const DownloadTask* t, uint64_t now) {
  if (t->pieceCount == 0 || t->newPieces >= t->pieceCount) return false;
  const uint64_t heard = std::max(t->lastNewPieceMs, t->stepStartMs);
  if (now < heard + kQuietMs) return false;
  // Answers to the last lists take a round trip of the server peer, when one was measured.
  const uint64_t answer = std::min<uint64_t>(std::max<uint64_t>(kQuietMs, 2ull * t->up.rttMs), kStepMs);
  // A measured round trip of 300 ms gives a wait of 600 ms between two lists, held between
  // kQuietMs and kStepMs. A lastResendMs of 0 means no list was sent yet, so nothing has to be
  // waited for.
  return t->lastResendMs == 0 || now >= t->lastResendMs + answer;
}

// Asks again for missing pieces: up to three good common peers take consecutive parts of the list,
// then the server may fill in. Returns whether a request went out. Without a known size, or with
// nothing missing, it does nothing.
bool CLivePTPClient::TaskTryResendPiece(DownloadTask* t) {
  const uint32_t total = t->pieceCount;
  if (total == 0 || t->newPieces >= total) return false;
  const uint32_t got = t->newPieces;
  const uint32_t pct = got < 1 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(got) * 100 / total);
  TaskPeer* best[3] = {nullptr, nullptr, nullptr};
  uint8_t good = 0;
  const uint8_t n = getBestCommPeer(t, best, 300, 80, &good);
  const uint32_t missing = total - got;
  // Rounded up so that the shares cover the whole list: 100 missing pieces and 3 peers give 34
  // each. Very small shares are raised to kMinRetryPieces.
  uint32_t each = n == 0 ? missing : (missing + n - 1) / n;
  each = std::max(each, kMinRetryPieces);
  const uint32_t span = std::min(missing, kMaxRetrySpan);
  const uint8_t reqType = requestType(t->kind);
  const uint8_t savedTry = t->retryRound;
  ++t->retryRound;

  // Sends one list in the format the peer's version understands and returns the piece at which the
  // next list should begin. A changed request count on the slot is the sign that a message really
  // went out.
  auto retry = [&](TaskPeer* slot, uint32_t from, uint32_t count, uint32_t index, bool& sentOut) {
    Peer* p = slot->get();
    uint8_t before = slot->requests;
    uint32_t next = p != nullptr && p->protocolVersion < kOldRetryVersion
                        ? TaskBuildRetryMsgAndSend(t, slot, from, count, span, static_cast<uint16_t>(index), reqType)
                        : TaskBuildRetryMsgAndSendCompress(t, slot, from, count, span,
                                                           static_cast<uint16_t>(index), reqType);
    if (slot->requests != before) sentOut = true;
    return next;
  };

  uint32_t from = t->nextMissing;
  uint32_t retries = 0;
  bool anySent = false;
  bool covered = false;
  for (uint8_t i = 0; i < n && !covered; ++i) {
    bool s = false;
    // Each peer goes on where the previous list stopped, so the same piece is not asked of two
    // common peers in one pass.
    from = retry(best[i], from, each, 0, s);
    if (s) {
      ++retries;
      anySent = true;
    }
    if (from >= total) covered = true;
  }

  const LivePttClientParam prm = pttclientParam();
  if (t->up.state != kSlotDone && t->up.get() != nullptr) {
    bool ask;
    // After upSkipSteps steps the server is asked even if the common peers were given the whole
    // list.
    if (step(t) > prm.upSkipSteps) {
      ask = true;
      if (covered) t->mode = inc8(t->mode);
    } else if (covered) {
      // Early on, a covered list goes to the server as well only while little has arrived. With
      // the default of 80, a segment at 70 percent asks it and one at 85 percent does not.
      ask = pct < prm.upSkipPercent;
      if (ask) t->mode = inc8(t->mode);
    } else {
      ask = true;
    }
    if (ask) {
      bool s = false;
      // With the list covered, the server gets it again from the first missing piece; otherwise it
      // takes over where the common peers' lists ended.
      retry(&t->up, covered ? t->nextMissing : from, missing, retries, s);
      anySent = anySent || s;
    }
  }
  if (anySent) {
    t->sub[1] = inc8(t->sub[1]);
  } else {
    // A pass that sent nothing must not use up a round.
    t->retryRound = savedTry;
  }
  return anySent;
}

// Brings in the first common peer that has not been asked yet, one per call, and gives it the tail
// of the segment, where it overlaps least with the peers already sending.
bool CLivePTPClient::TaskTryStartNewPeer(DownloadTask* t, uint64_t) {
  ++t->retryRound;
  for (int i = 0; i < t->commPeers && i < DownloadTask::kCommonSlots; ++i) {
    TaskPeer& s = t->common[i];
    Peer* p = s.get();
    if (p == nullptr || s.state != 0 || trans() == nullptr) continue;
    uint32_t pct = 50;
    if (t->pieceCount != 0 && t->highestPiece != 0) {
      // The range starts at the highest piece seen, but not before the middle: piece 700 of 1000
      // gives 70-100, piece 200 gives 50-100.
      pct = std::max<uint32_t>(static_cast<uint32_t>(static_cast<uint64_t>(t->highestPiece) * 100 / t->pieceCount),
                               50);
      pct = std::min<uint32_t>(pct, 100);
    }
    s.requests = inc8(s.requests);
    s.state = 1;
    s.retryRound = t->retryRound;
    trans()->sendRequestEx(t->object, p, t->downTag, p->nextMsgSeq(), t->timeoutMs, kRangeSendMs, kRangeMaxPs,
                           static_cast<uint8_t>(pct), 100, t->retryRound);
    if (t->pieceCount != 0) {
      t->window = std::min(t->window + 250, t->pieceCount);
      // The size is known, so the start is kept as a piece number: 70 percent of 1000 pieces is
      // 700.
      s.stepAsked = static_cast<uint16_t>(std::min<uint64_t>(static_cast<uint64_t>(pct) * t->pieceCount / 100, 0xFFFF));
    } else {
      // Still a percent range: the first piece turns it into pieces.
      s.stepAsked = static_cast<uint16_t>(pct);
      s.stepRecv = 100;
    }
    t->sub[0] = 0;
    return true;
  }
  t->sub[0] = 0;
  if (t->pieceCount != 0) t->window = std::min(t->window, t->pieceCount);
  // No peer was waiting, so the round taken at the top is given back.
  --t->retryRound;
  return false;
}

bool CLivePTPClient::TaskModify(DownloadTask* t, uint64_t) {
  if (t->commPeers == 0 && !has_server(t)) {
    setReason(t, "modify(empty Peer)");
    return false;
  }
  // Puts the task back into the running state, which it needs to survive the next TaskGetCanTryMs.
  t->state = 1;
  if (step(t) == 1) QZ_LOG_LEVEL_RECORD(6, "[%s] PTPClient,user quit in first req!ts:%u", name(), t->tsIdx);
  return true;
}

// ---- peers joining ----

void CLivePTPClient::addReadyPeer(Peer* peer, uint32_t tsIdx) {
  // Adds a peer that became ready for a segment. A server peer takes the single up slot if it is
  // free; a common peer goes to the next slot of common, which fills from the front without gaps
  // up to commPeers.
  DownloadTask* t = findTask(tsIdx);
  if (t == nullptr || peer == nullptr || t->state > 2) return;
  if (peer->kind != Peer::kKindCommon) {
    if (!t->up.used()) t->up.fill(peer);
    return;
  }
  if (t->kind != kTypeSubscribe) {
    if (t->commPeers >= DownloadTask::kCommonSlots) return;
    // A late joiner is of little use to an ordinary download: it is turned away after the first
    // step if more than three peers serve it, or once over 80 percent has arrived. Subscriptions
    // skip these two tests.
    if (step(t) > 1 && t->commPeers > 3) return;
    if (t->pieceCount != 0 && static_cast<uint64_t>(t->newPieces) * 100 > static_cast<uint64_t>(t->pieceCount) * 80)
      return;
  }
  for (int i = 0; i < t->commPeers && i < DownloadTask::kCommonSlots; ++i) {
    if (t->common[i].connectId == peer->connectId) {
      // The peer already has a slot. Clearing sub makes that slot available to askCommon again,
      // and no second slot is filled for the same connection.
      t->common[i].sub = 0;
      return;
    }
  }
  if (t->commPeers >= DownloadTask::kCommonSlots) return;
  t->common[t->commPeers++].fill(peer);
  // Before the start, TaskStart finds the peer by itself. In a running task this count records
  // that someone still has to be asked through TaskTryStartNewPeer.
  if (t->state >= 1) t->sub[0] = inc8(t->sub[0]);
}

// ---- pieces ----

void CLivePTPClient::notify_connected(DownloadTask* t) {
  // current names the peer that is reported, so without one there is nothing to announce.
  if (ready_ == nullptr || t->current == nullptr) return;
  ready_->notify_client_ready(t->tsIdx, t->kind, t->current->connectId);
}

void CLivePTPClient::onRecvPiece(DownloadTask* t, uint32_t piece, uint32_t length, uint32_t totalLength,
                                 const uint8_t* content) {
  // Expects newPieces to include this piece already: a count of 1 marks the first piece, the
  // moment at which the link is reported as working.
  if (t->newPieces == 1 && t->current != nullptr) notify_connected(t);
  // Tasks without syncFlag are not relayed; startSubscribeBk sets it for the tasks it creates.
  if (t->syncFlag == 0) return;
  if (CLivePTPServer* s = liveServer()) {
    s->sync_ts_data_save(t->tsIdx, t->nextMissing, piece, t->highestPiece, t->newPieces, length, totalLength,
                         content);
  }
}

int CLivePTPClient::sync_ts_data_create(DownloadTask* t) {
  CLivePTPServer* s = liveServer();
  // Passes the address of the task's own received map, not a copy. A task without an object is
  // announced with resource type 2.
  if (s == nullptr) return 0;
  return s->sync_ts_data_create(t->tsIdx, t->pieceCount, t->totalLen, t->durationMs, &t->received, relayLevel(t),
                                t->object != nullptr ? t->object->resType : 2);
}

void CLivePTPClient::sync_ts_data_finish(DownloadTask* t, uint32_t result) {
  if (CLivePTPServer* s = liveServer()) s->sync_ts_data_finish(t->tsIdx, result);
}

// ---- subscriptions ----

uint32_t CLivePTPClient::startSubscribeBk(uint32_t tsIdx, uint32_t downTag, uint8_t level, uint32_t spentMs,
                                          uint8_t type, Peer** peers, StorageObject* obj) {
  // Starts a subscription for a segment or turns a task that already exists into one. The returned
  // tag is the task's own, which for an existing task can differ from downTag; 0 means nothing was
  // started.
  if (stopped()) return 0;
  const uint64_t now = qz_clock();
  DownloadTask* t = findTask(tsIdx);
  if (t != nullptr) {
    CSysLogSync::static_syslog_to_server(
        1, "[%s] LivePTPClient,subscribe from errState!ts:%u,tag:%u,srv:%u,type:%u,peer:%u,ps:[%u,%u],used:%ums",
        name(), tsIdx, t->downTag, has_server(t) ? 1u : 0u, static_cast<unsigned>(t->kind),
        static_cast<unsigned>(t->commPeers), t->newPieces, t->pieceCount,
        static_cast<unsigned>(now > t->startMs ? now - t->startMs : 0));
    // An existing task keeps its tag, its pieces and its server slot, but its common peers are
    // replaced. current may point into these slots, so it is dropped together with them.
    for (TaskPeer& s : t->common) s.clear();
    t->commPeers = 0;
    t->current = nullptr;
    t->sub[2] = level;
  } else {
    if (obj == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "[%s] LivePTPClient,subscribe,failed(null obj)!ts:%u,downTag:%u,%s", name(), tsIdx, downTag,
                       "");
      return 0;
    }
    // The duration is in tenths of a second, so 40 becomes 4000 ms here.
    t = newTask(obj, downTag, P2PUtils::getDownTsTimeout(obj->duration * 100, 4), now);
    if (t == nullptr) return 0;
    t->sub[2] = level;
    // Time already spent on the segment brings the server in sooner in TaskStart. It is stored in
    // 16 bits and capped, since wrapping would make a very late task look fresh.
    t->waitMs = static_cast<uint16_t>(std::min<uint32_t>(spentMs, 0xFFFF));
    t->syncFlag = 1;
    sync_ts_data_create(t);
    t->stepStartMs = now;
    t->lastAdvanceMs = now;
  }
  t->kind = type;
  // The list ends at its first null entry or after kCommonSlots entries. A server peer in it takes
  // the up slot and leaves the common slots untouched.
  for (int i = 0; peers != nullptr && i < DownloadTask::kCommonSlots && peers[i] != nullptr; ++i) {
    Peer* p = peers[i];
    if (p->kind != Peer::kKindCommon) {
      if (!t->up.used()) t->up.fill(p);
    } else if (t->commPeers < DownloadTask::kCommonSlots) {
      t->common[t->commPeers++].fill(p);
      // The subscribed peer serves the task from the start: what its pushes lose on the
      // way is asked of it again by the retry passes.
      if (i == 0) {
        TaskPeer& s = t->common[t->commPeers - 1];
        s.state = 1;
        s.stepAsked = 0;
        s.stepRecv = 100;
      }
    }
  }
  return t->downTag;
}

uint32_t CLivePTPClient::addSubscribeBk(uint32_t tsIdx, uint32_t downTag, uint8_t level, uint32_t spentMs,
                                        Peer* peer) {
  // Adds a pushing peer to a running subscription. The task has to exist already; otherwise the
  // failure is logged and 0 returned.
  DownloadTask* t = findTask(tsIdx);
  if (t == nullptr || peer == nullptr) {
    CSysLogSync::static_syslog_to_server(
        1, "[%s] LivePTPClient,fail to addSubscribe!ts:[%u,%u],tag:[%u,%u],type:%u,used:%ums,%llx", name(), tsIdx,
        lastTs, downTag, lastTag, static_cast<unsigned>(level), spentMs, ull(peer != nullptr ? peer->connectId : 0));
    return 0;
  }
  selectHotPeer(t, peer->connectId);
  // No current peer after the selection means the sender has no slot yet. It gets one and the
  // selection is repeated, so that current points to the new slot. With seven common peers or more
  // it is not added, yet the task's tag is still returned.
  if (t->current == nullptr && t->commPeers <= 6) {
    t->common[t->commPeers++].fill(peer);
    selectHotPeer(t, peer->connectId);
  }
  return t->downTag;
}

// ---- sync notices from a pushing peer ----

void CLivePTPClient::sendTaskActiveAck(Peer* peer, uint32_t tsIdx, uint32_t playIdx, uint32_t serverTag,
                                       uint32_t result, uint32_t clientTag, uint8_t tryCount, uint8_t resType) {
  IChanTask* task = chanTask();
  ICommBase* comm = task != nullptr ? task->getCommCtrl() : nullptr;
  uint32_t cap = 0;
  unsigned char* buf = task != nullptr ? task->getMsgSendBuf(cap) : nullptr;
  // The message is built in the task's send buffer, so both that buffer and a usable peer address
  // must exist before anything is written.
  if (comm == nullptr || buf == nullptr || peer == nullptr) return;
  qz_sock_addr* to = peer->find_valid_addrs();
  if (to == nullptr || peer->addrCount == 0) return;
  uint32_t len = PttMessage::PieceSyncSubsAciveAck::craft(buf, cap, task->getConnectId(), peer->remoteCertifyCode,
                                                          peer->nextMsgSeq(), tsIdx, serverTag, playIdx, result,
                                                          clientTag, tryCount, resType);
  if (len < 60) {
    QZ_LOG_LEVEL_ERR(1, "[%s] PTPClient,error packet syncActiveAck!ts:%u,tag:%u,%s", name(), tsIdx, serverTag,
                     peer->getAccountIdForLog());
    return;
  }
  PttMessage::buildOrd(buf, len);
  comm->sendmsg_to(buf, static_cast<int>(len), &to[0], PttMessage::CLIENT_ID, PttMessage::CODE_SUBS_ACTIVE_ACK,
                   peer->kind == Peer::kKindServer, false);
  // Runs after the send because it works on the same buffer that sendmsg_to has just read.
  PttMessage::cleanOrd(buf, len);
}

// Handles a notice from a peer that pushes a segment: it finds the task, makes the sender its
// current peer and answers. Nothing is answered when the message does not parse or the sender is
// not a linked peer.
void CLivePTPClient::proc_task_active(const uint8_t* data, uint32_t len, qz_sock_addr& from) {
  PttMessage::Header h;
  PttMessage::PieceSyncSubsAcive::Fields f;
  if (!PttMessage::parse_header(data, len, h) || !PttMessage::PieceSyncSubsAcive::parse(data, len, f)) return;
  const uint8_t resType = h.resType != 0 ? h.resType : 2;
  // A sync notice counts only from the linked peer's own address, with the code we gave it,
  // checked before it names the task's current peer.
  Peer* linked = trans() != nullptr ? trans()->getCodedConnPeer(h.connectId, from, h.cc) : nullptr;
  if (linked == nullptr) return;
  DownloadTask* t = findTask(h.tsIdx);
  Peer* p = nullptr;
  if (t != nullptr) {
    selectHotPeer(t, h.connectId);
    if (t->current != nullptr) p = t->current->get();
  }
  if (p == nullptr) p = linked;
  // The slot found by connection id must hold the very peer that passed the link check, or the
  // notice is dropped.
  if (p != linked) return;

  if (t == nullptr) {
    // A late notice for the segment that finished last is normal and is not logged.
    if (lastTs != h.tsIdx) {
      CSysLogSync::static_syslog_to_server(
          1,
          "[%s] LivePTPClient,find null task in active!ts:[%u,%u],tag:[%u,%u],type:%u,res:%u,used:%ums,wait:%ums,"
          "s:[%u,%u]",
          name(), h.tsIdx, lastTs, h.downTag, lastTag, static_cast<unsigned>(lastKind),
          static_cast<unsigned>(lastResult), static_cast<unsigned>(lastUsedMs), f.times * 200u, f.waitPs, f.totalPs);
    }
    // A non-zero result stops the sender: the segment last finished, or this one when none was.
    uint32_t result = lastTs != 0 ? lastTs : h.tsIdx;
    // In this answer the place of the client tag carries the time the last segment took.
    sendTaskActiveAck(p, h.tsIdx, h.playIdx, h.downTag, result, lastUsedMs, 0, resType);
    return;
  }
  if (t->current == nullptr) {
    // With all slots taken, the sender gets no answer at all.
    if (t->commPeers >= DownloadTask::kCommonSlots) return;
    t->common[t->commPeers++].fill(p);
    selectHotPeer(t, p->connectId);
    CSysLogSync::static_syslog_to_server(1, "[%s] LivePTPClient,auto add user in active!ts:%u,tag:[%u,%u],type:%u,srv:%u",
                                         name(), t->tsIdx, t->downTag, h.downTag, static_cast<unsigned>(t->kind),
                                         has_server(t) ? 1u : 0u);
    if (t->current == nullptr) return;
  }
  if (connected(t) == 0) notify_connected(t);
  t->sub[3] = inc8(t->sub[3]);
  // A result of 0 tells the sender to go on.
  sendTaskActiveAck(p, h.tsIdx, h.playIdx, h.downTag, 0, t->downTag, t->retryRound, resType);
  // Stored one higher than the value received, in the field where startSubscribeBk keeps the
  // level, and capped at 255.
  t->sub[2] = inc8(f.rtt);
  const uint64_t now = qz_clock();
  // Early in the task the step is dated back by 400 ms, so the next tick may already widen the
  // window and the next step comes sooner.
  if (now < t->startMs + kStepMs) t->stepStartMs = now - 400;
  // The pusher holds (nearly) all of it: its slot serves the task again, retries included.
  if (f.totalPs != 0 && static_cast<uint64_t>(f.totalPs) <= static_cast<uint64_t>(f.waitPs) + 20) {
    // With 1000 pieces in total, a waitPs of 980 is enough to get here and 979 is not.
    t->current->sub = 0;
    if (t->current->state == 0) t->current->state = 1;
  }
}

// ---- pushed segments ----

DownloadTask* CLivePTPClient::findAndCreatePushTask(uint32_t tsIdx, uint32_t downTag, uint64_t cid,
                                                    qz_sock_addr& from, uint8_t resType) {
  // Finds the task for a segment that is being pushed, or creates one. An existing task is
  // returned only if the sender has a slot in it.
  DownloadTask* t = findTask(tsIdx);
  if (t != nullptr) {
    selectHotPeer(t, cid);
    if (t->current == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "[%s] PTPClient,PushTask,fail to find hot Peer!ts:%u", name(), tsIdx);
      return nullptr;
    }
    return t;
  }
  if (stopped()) return nullptr;
  // A task is created from a push only while lastRecvTs is still 0; later segments need a task
  // that exists already.
  if (lastRecvTs != 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] PTPClient,PushTask,fail to create downTask.ts:[%u,%u]", name(), tsIdx, lastRecvTs);
    return nullptr;
  }
  Peer* p = trans() != nullptr ? trans()->getConnPeer(cid, &from) : nullptr;
  // Common peers cannot open a task by pushing; the sender has to be a linked peer of another
  // kind.
  if (p == nullptr || p->kind == Peer::kKindCommon) {
    QZ_LOG_LEVEL_ERR(1, "[%s] PTPClient,PushTask,fail to find Peer.ts:%u,%llx", name(), tsIdx, ull(cid));
    return nullptr;
  }
  ILiveDownEngine* engine = live_down_engine(chanTask());
  StorageObject* obj = engine != nullptr ? engine->createPushTs(tsIdx, resType) : nullptr;
  if (obj == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%s] PTPClient,PushTask,fail to create downTask.ts:%u", name(), tsIdx);
    return nullptr;
  }
  const uint64_t now = qz_clock();
  // The time-out of any other task: the duration in ms, times four.
  t = newTask(obj, downTag, P2PUtils::getDownTsTimeout(obj->duration * 100, 4), now);
  if (t == nullptr) return nullptr;
  t->kind = kTypeNoCommon;
  t->sub[2] = 1;
  t->up.fill(p);
  t->current = &t->up;
  // The data is already on its way, so the task is set running here without going through
  // TaskStart, and no request is sent.
  t->state = 1;
  t->firstRound = 1;
  t->stepStartMs = now;
  t->lastAdvanceMs = now;
  QZ_LOG_LEVEL_RECORD(6, "[%s] PTPClient,PushTask,success to create downTask.ts:%u", name(), tsIdx);
  return t;
}

// ---- the play subscriber ----

bool CLivePTPClient::subscribe_data_from_proto(uint32_t, live_play_sub_fn fn, void* ctx) {
  std::lock_guard<std::mutex> hold(playMu_);
  playSubFn_ = fn;
  playSubCtx_ = ctx;
  // Replaces any earlier subscriber. The 0 makes the next check choose a segment anew instead of
  // following the old one.
  playSubTs_ = 0;
  return true;
}

uint32_t CLivePTPClient::playSubTs() const {
  std::lock_guard<std::mutex> hold(playMu_);
  return playSubTs_;
}

// Hands the play subscriber the contiguous start of one segment as it grows. The decision is made
// under playMu_, but the callback runs outside it, so it may call subscribe_data_from_proto
// without blocking on itself.
void CLivePTPClient::check_play_subscribe(DownloadTask* t, uint64_t now) {
  live_play_sub_fn fn;
  void* ctx;
  uint32_t len;
  {
    std::lock_guard<std::mutex> hold(playMu_);
    fn = playSubFn_;
    ctx = playSubCtx_;
    if (fn == nullptr) return;
    if (playSubTs_ == 0 && tasks().front() != nullptr) {
      // The front of the list is the newest task, and the subscriber stays with that segment until
      // it subscribes again.
      playSubTs_ = tasks().front()->tsIdx;
      playSubMs_ = now;
      playSubNext_ = 0;
    }
    if (t->tsIdx != playSubTs_) return;
    if (playSubMs_ == 0 && t->nextMissing < kPlaySubFirstPieces) {
      playSubMs_ = now;
      return;
    }
    // Limits the calls to one per kPlaySubStepMs, and skips them while no further contiguous piece
    // has arrived.
    if (now < playSubMs_ + kPlaySubStepMs || t->nextMissing == playSubNext_) return;
    playSubMs_ = now;
    playSubNext_ = t->nextMissing;
    // Never more than the segment holds: the last piece is shorter than the others.
    len = static_cast<uint32_t>(
        std::min<uint64_t>(static_cast<uint64_t>(t->pieceSize) * t->nextMissing, t->totalLen));
  }
  StorageObject* obj = t->object;
  // The object can be gone by now, so it is tested by its hash before its data is touched, and the
  // stored length must cover what is to be handed over.
  if (len == 0 || !storage_object_alive(obj, t->objectHash) || obj->data == nullptr ||
      obj->data->getLength() < len)
    return;
  // Always read from offset 0: the subscriber gets the whole start of the segment again, not just
  // the new part.
  const unsigned char* data = obj->data->getValueBuf(0, len);
  if (data == nullptr) return;
  lastHandedLen = len;
  // A non-zero answer keeps the subscription; 0 ends it.
  if (fn(t->tsIdx, data, len, t->totalLen, obj->resType, ctx) != 0) return;
  {
    std::lock_guard<std::mutex> hold(playMu_);
    // The callback or another thread may have subscribed anew in the meantime, so the entry is
    // cleared only if it is still the one that was called.
    if (playSubFn_ == fn && playSubCtx_ == ctx) playSubFn_ = nullptr;
  }
  QZ_LOG_LEVEL_RECORD(6, "[%s] PTPClient,subs auto cancel!ts:%u,len:%u,total:%u", name(), t->tsIdx, len,
                      t->totalLen);
}
