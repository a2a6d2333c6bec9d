// The response parser of the thin HTTP client: status line and header block, then the body
// by Content-Length, chunked coding or the server's close, delivered piece by piece.
#include <cstring>

#include "runtime/http_body_inflater.h"
#include "runtime/http_utils.h"
#include "runtime/log.h"
#include "runtime/thin_http_client.h"

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a digit already accepted by is_hex(); whatever falls through the first two tests is
// taken as upper case, so 'B' gives 11.
uint32_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  return static_cast<uint32_t>(c - 'A' + 10);
}
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A chunk size has at most 8 significant hexadecimal digits (it must fit 32 bits).
constexpr uint32_t kMaxChunkDigits = 8;

// Trims blanks at both ends of [s, s + n).
void trim(const char*& s, uint32_t& n) {
  while (n > 0 && is_blank(*s)) ++s, --n;
  while (n > 0 && is_blank(s[n - 1])) --n;
}

// Only `s` is folded, so `word` has to be given in lower case or it can never match. Lengths are
// compared first because `s` points into the buffer and has no terminator.
bool equals_folded(const char* s, uint32_t n, const char* word) {
  const uint32_t w = static_cast<uint32_t>(std::strlen(word));
  if (n != w) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (fold(s[i]) != word[i]) return false;
  return true;
}

// Whether the comma-separated list [s, s + n) holds `word` (any letter case).
bool list_has(const char* s, uint32_t n, const char* word) {
  uint32_t i = 0;
  while (i < n) {
    uint32_t j = i;
    while (j < n && s[j] != ',') ++j;
    const char* item = s + i;
    uint32_t len = j - i;
    // Trims the copies `item` and `len`, so the walk itself still steps from comma to comma: "gzip
    // , Chunked" is compared as "gzip" and then as "Chunked".
    trim(item, len);
    if (equals_folded(item, len, word)) return true;
    i = j + 1;
  }
  return false;
}

// A decimal Content-Length: digits only (blanks around), at most 0xFFFFFFFF.
bool parse_length(const char* s, uint32_t n, uint32_t& out) {
  trim(s, n);
  if (n == 0) return false;
  // The 64-bit sum is checked after each digit, so it can't wrap before the limit is seen:
  // "4294967296" is refused at its last digit.
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    if (v > 0xFFFFFFFFull) return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

bool has_control(const char* s, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Guards the data and redirect callbacks. Parsing goes on for an abandoned task, but its receiver
// is not handed anything more.
bool live(const clientTask* t) { return t->receiver != nullptr && !t->abandoned.load(std::memory_order_acquire); }

// Leaves `state` alone; it is kConnFailed that stops the loop in parseTaskData(), and callers
// learn of the failure from conn_state, not from a return value.
void fail(clientTask* t, uint16_t status) {
  t->status = status;
  t->conn_state = kConnFailed;
  t->reusable = false;
}

// Hands one piece of the decoded body to the user.
void deliver_decoded(void* ctx, const char* data, uint32_t len) {
  // The offset passed on counts decoded bytes, while `received` counts coded ones. The total is
  // unknown because Content-Length and chunk sizes measure the coded form.
  clientTask* t = static_cast<clientTask*>(ctx);
  if (live(t)) t->receiver->onRecieve(t->taskId, data, t->delivered, len, kHttpTotalUnknown, t->user);
  t->delivered += len;
}

}  // namespace

clientTask::clientTask() = default;
clientTask::~clientTask() = default;

// Asked after parseTaskHead() returned 0: true means wait for more bytes, false means this can't
// become a response. "HTT" waits, "HTX" fails, and a lone CR may be half of a blank line before
// the head.
bool CThinHttpClient::maybeNormalHead(const char* data, uint32_t n) {
  if (n == 0) return true;
  if (n == 1 && data[0] == '\r') return true;
  if (n < 5) return std::memcmp(data, "HTTP/", n) == 0;
  return std::memcmp(data, "HTTP/", 5) == 0;
}

// The counterpart for a chunk size line: "1a" and "1a\r" wait for the rest, "1a;" fails. It must
// count digits just as parseTaskHead_Chunked() does, or a size refused there for its length would
// be waited on here.
bool CThinHttpClient::maybeChunkedHead(const char* data, uint32_t n) {
  uint32_t i = 0;
  uint32_t significant = 0;
  while (i < n && is_hex(data[i])) {
    if (significant > 0 || data[i] != '0') ++significant;
    ++i;
  }
  if (significant > kMaxChunkDigits) return false;
  if (i == n) return true;                       // empty, or digits so far
  return i + 1 == n && data[i] == '\r';          // a lone CR, or digits and their CR
}

// Returns the length of the size line with its CRLF, or 0 when it is incomplete or malformed.
// "1A\r\n" sets `expected` to 26 and returns 4.
uint32_t CThinHttpClient::parseTaskHead_Chunked(clientTask* task, const char* data, uint32_t n) {
  uint32_t i = 0;
  uint32_t significant = 0;
  uint32_t size = 0;
  while (i < n && is_hex(data[i])) {
    // Leading zeros are free: "0000000010" has ten digits but only two significant ones. With at
    // most eight of those, the shift below never pushes a set bit out of `size`.
    if (significant > 0 || data[i] != '0') ++significant;
    if (significant > kMaxChunkDigits) return 0;
    size = (size << 4) | hex_value(data[i]);
    ++i;
  }
  if (i == 0 || i + 1 >= n || data[i] != '\r' || data[i + 1] != '\n') return 0;
  // The task is changed only once the whole line is there, so an incomplete line can be parsed
  // again from its start.
  task->expected = size;
  task->received = 0;
  return i + 2;
}

// Returns the bytes used by the status line and headers, or 0 if no complete head was found. A
// nonzero result isn't success by itself: the caller must also look at conn_state, and at `status`
// for an interim response.
uint32_t CThinHttpClient::parseTaskHead(clientTask* task, char* data, uint32_t n) {
  uint16_t status = 0;
  const char* after = nullptr;
  const uint32_t at = CHttpUtils::searchHttpResponseHead(data, n, status, &after);
  if (after == nullptr || status == 0) {
    QZ_LOG_LEVEL_ERR(6, "http-client,fail to parse http-heads,len:%u,%u,task:%u", n, status, task->taskId);
    return 0;
  }
  HeadItem items[kMaxHeadItems];
  uint32_t count = kMaxHeadItems;
  const char* end = nullptr;
  char* block = data + (after - data);
  const uint32_t block_len =
      CHttpUtils::parseHttpHeads(block, n - static_cast<uint32_t>(after - data), items, count, end);
  // Nothing in the task has been changed up to here, so the same bytes can be offered again with
  // more behind them.
  if (block_len == 0) return 0;
  const uint32_t consumed = static_cast<uint32_t>(after - data) + block_len;

  // An interim (1xx) response is skipped: the real one follows.
  if (status >= 100 && status < 200 && status != 101) return consumed;

  // Reached only for a final response, 101 included. parseTaskData() relies on this to tell
  // interim responses apart.
  task->status = status;
  task->response_started = true;
  // Only an HTTP/1.1 answer keeps the connection open by default.
  task->reusable = std::memcmp(data + at, "HTTP/1.1 ", 9) == 0;
  bool has_length = false;
  bool bad_length = false;
  uint32_t length = 0;
  bool chunked = false;
  bool coded = false;
  for (uint32_t i = 0; i < count; ++i) {
    const HeadItem& it = items[i];
    const char* v = block + it.value_offset;
    uint32_t vn = it.value_len;
    switch (it.type) {
      case kHttpHeadContentLength: {
        uint32_t value = 0;
        // Repeated fields must agree: 10 and 10 pass, 10 and 20 do not. The failure is only noted
        // here, because a chunked coding found in a later field makes the length irrelevant.
        if (!parse_length(v, vn, value) || (has_length && value != length)) bad_length = true;
        has_length = true;
        length = value;
        break;
      }
      case kHttpHeadTransferEncoding:
        if (list_has(v, vn, "chunked")) chunked = true;
        break;
      case kHttpHeadContentEncoding:
        if (list_has(v, vn, "gzip") || list_has(v, vn, "x-gzip") || list_has(v, vn, "deflate")) coded = true;
        break;
      case kHttpHeadConnection:
        // Within one field "close" beats "keep-alive"; between several Connection fields the later
        // one decides.
        if (list_has(v, vn, "close")) task->reusable = false;
        else if (list_has(v, vn, "keep-alive")) task->reusable = true;
        break;
      case kHttpHeadLocation:
      case kHttpHeadRedirect:
      case kHttpHeadRedirectMatch: {
        trim(v, vn);
        // A target holding control characters is not passed on.
        if (status >= 300 && status <= 399 && vn > 0 && !has_control(v, vn) && live(task)) {
          char* value_end = block + (v - block) + vn;
          // The receiver gets a C string without a copy. The byte after the value is overwritten
          // for the call and then put back, since it belongs to the buffer still being parsed; the
          // terminator is gone once the callback returns.
          const char saved = *value_end;
          *value_end = '\0';
          task->receiver->onRedirect(task->taskId, task->user, v);
          *value_end = saved;
        }
        break;
      }
      default:
        break;
    }
  }

  // These counters are shared by all body modes. `expected` and `received` cover the current chunk
  // or the whole body, `delivered` the decoded output.
  task->expected = 0;
  task->received = 0;
  task->delivered = 0;
  task->chunked = chunked ? 1 : 0;
  // These two statuses end at the head whatever length or coding the headers announce.
  const bool no_body = status == 204 || status == 304;
  if (no_body) {
    task->body_mode = kBodyNone;
  } else if (chunked) {
    // Chunked coding wins over a Content-Length.
    task->body_mode = kBodyChunked;
  } else if (has_length) {
    if (bad_length) {
      fail(task, kHttpBadResponse);
      QZ_LOG_LEVEL_ERR(1, "http-client,bad content length,socket(%u),task:%u", static_cast<unsigned>(task->socket),
                       task->taskId);
      return consumed;
    }
    // A length of 0 becomes kBodyNone, so the response ends right after its head instead of
    // waiting for bytes that won't come.
    task->body_mode = length ? kBodyLength : kBodyNone;
    task->expected = length;
  } else {
    // Neither length nor chunked: the body runs until the server closes.
    task->body_mode = kBodyClose;
    task->reusable = false;
  }
  // A response without a body gets no inflater: it would never reach its end, and judgeTaskEnd()
  // would call the body cut short.
  if (coded && task->body_mode != kBodyNone) {
    task->inflater.reset(new (std::nothrow) CHttpBodyInflater());
    if (!task->inflater || !task->inflater->init()) {
      task->inflater.reset();
      fail(task, kHttpSocketError);
      return consumed;
    }
  }
  return consumed;
}

// Takes no more than the current body or chunk still needs and leaves the rest to the caller. With
// `expected` 100, `received` 90 and 25 bytes at hand it takes 10. The cap also keeps the
// subtraction from going below zero.
uint32_t CThinHttpClient::parseTaskContent(clientTask* task, const char* data, uint32_t n) {
  uint32_t take = n;
  if (task->body_mode != kBodyClose) {
    const uint32_t want = task->expected - task->received;
    if (take > want) take = want;
  } else if (take > 0xFFFFFFFFu - task->received) {
    fail(task, kHttpBadResponse);  // a close-delimited body beyond 4 GiB
    return 0;
  }
  if (take == 0) return 0;
  if (task->inflater) {
    if (task->inflater->feed(data, take, deliver_decoded, task) < 0) {
      fail(task, kHttpBadResponse);
      QZ_LOG_LEVEL_ERR(1, "http-client,bad coded body,socket(%u),task:%u", static_cast<unsigned>(task->socket),
                       task->taskId);
      return take;
    }
  } else if (live(task)) {
    // With chunked coding, offset and total both refer to the current chunk, because `received`
    // restarts at 0 for each one.
    const uint32_t total = task->body_mode == kBodyClose ? kHttpTotalUnknown : task->expected;
    task->receiver->onRecieve(task->taskId, data, task->received, take, total, task->user);
  }
  task->received += take;
  return take;
}

// Ends the response once its framing says the body is complete. A coded stream must have reached
// its own end too; if not, the task fails, stays in kTaskReceiving and onFinished is not called.
void CThinHttpClient::judgeTaskEnd(clientTask* task) {
  if (task->inflater && !task->inflater->finished()) {
    // The coded stream stopped before its end.
    fail(task, kHttpBadResponse);
    QZ_LOG_LEVEL_ERR(1, "http-client,coded body cut short,socket(%u),task:%u", static_cast<unsigned>(task->socket),
                     task->taskId);
    return;
  }
  task->expected = 0;
  task->received = 0;
  task->end_pending = 0;
  task->head_expected = 1;
  // An abandoned task ends as kTaskDone without a callback, others as kTaskFinished.
  if (task->abandoned.load(std::memory_order_acquire)) {
    task->state = kTaskDone;
    QZ_LOG_LEVEL_ERR(6, "http-client,recive user quit-3(%u), task:%u", static_cast<unsigned>(task->socket),
                     task->taskId);
    return;
  }
  task->state = kTaskFinished;
  QZ_LOG_LEVEL_ERR(6, "http-client,finish to recv data!connType:%d,sock:%u, task:%u", task->chunked,
                   static_cast<unsigned>(task->socket), task->taskId);
  // The state is set before the call, so the receiver sees a finished task. The task has to
  // outlive this callback: parseTaskData() still reads its state and may clear `reusable`
  // afterwards.
  if (task->receiver) task->receiver->onFinished(task->taskId, task->status, task->user);
}

// A close is a regular end only for a body without length or chunks whose head has been read. True
// means the close was handled, which includes a coded body found to be cut short, so conn_state
// still matters.
bool CThinHttpClient::finishOnClose(clientTask* task) {
  if (task->state != kTaskReceiving || task->head_expected || task->body_mode != kBodyClose) return false;
  task->reusable = false;
  judgeTaskEnd(task);
  return true;
}

// Returns how many bytes were used. An unfinished head or size line is left unused, and the caller
// must offer it again from its first byte with more data appended. Each round of the loop handles
// one element: blank line, head, size line, data or closing CRLF.
uint32_t CThinHttpClient::parseTaskData(clientTask* task, char* data, uint32_t n) {
  uint32_t pos = 0;
  while (task->state == kTaskReceiving && task->conn_state != kConnFailed) {
    char* p = data + pos;
    const uint32_t rem = n - pos;
    if (task->head_expected) {
      const uint32_t blank = CHttpUtils::scanEmptyLine(p, rem, nullptr);
      if (blank) {
        pos += blank;
        continue;
      }
      if (rem == 0) return pos;
      const uint32_t h = parseTaskHead(task, p, rem);
      if (h == 0) {
        // An unfinished head is not an error; none of it is used until it is complete.
        if (maybeNormalHead(p, rem)) return pos;
        fail(task, kHttpBadResponse);
        QZ_LOG_LEVEL_ERR(1, "http-client,error normal head,socket(%u),len:%u,task:%u",
                         static_cast<unsigned>(task->socket), rem, task->taskId);
        return pos;
      }
      pos += h;
      if (task->conn_state == kConnFailed) return pos;
      // `status` is still 0 only if it was 0 when the response began. `head_expected` stays set,
      // so the next round reads the head that follows.
      if (task->status == 0) continue;  // an interim response
      task->head_expected = 0;
      if (task->body_mode == kBodyNone) judgeTaskEnd(task);
      continue;
    }
    // For "5\r\nhello\r\n0\r\n\r\n" the rounds use 3 bytes for the size, 5 of data, 2 for the
    // CRLF, 3 for the last size and 2 for the final CRLF, 15 in all.
    if (task->body_mode == kBodyChunked) {
      if (task->end_pending) {
        // A lone CR may be the first half of the CRLF, so it waits; any other single byte already
        // settles the matter.
        if (rem < 2) {
          if (rem == 1 && p[0] != '\r') {
            if (!task->last_chunk) break;  // a data chunk not closed by CRLF
            task->reusable = false;        // trailer fields: the body ends, they are dropped
            judgeTaskEnd(task);
            return n;
          }
          return pos;
        }
        if (p[0] == '\r' && p[1] == '\n') {
          pos += 2;
          task->end_pending = 0;
          if (task->last_chunk) judgeTaskEnd(task);
          continue;
        }
        // Leaving the loop here leads to the failure below it. After the last chunk other bytes
        // are trailer fields; their end is not looked for, so the connection can't serve another
        // response.
        if (!task->last_chunk) break;
        task->reusable = false;
        judgeTaskEnd(task);
        return n;
      }
      // An `expected` of 0 means no chunk is open and a size line must follow. That is why it is
      // cleared when a chunk's data is complete.
      if (task->expected == 0) {
        if (rem == 0) return pos;
        const uint32_t h = parseTaskHead_Chunked(task, p, rem);
        if (h == 0) {
          if (maybeChunkedHead(p, rem)) return pos;
          fail(task, kHttpBadResponse);
          QZ_LOG_LEVEL_ERR(1, "http-client,error chunked head,socket(%u),len:%u,task:%u",
                           static_cast<unsigned>(task->socket), rem, task->taskId);
          return pos;
        }
        pos += h;
        if (task->expected == 0) task->last_chunk = true;
        task->end_pending = task->expected == 0 ? 1 : 0;
        continue;
      }
      if (rem == 0) return pos;
      pos += parseTaskContent(task, p, rem);
      if (task->conn_state == kConnFailed) return pos;
      if (task->received == task->expected) {
        task->expected = 0;
        task->received = 0;
        task->end_pending = 1;
        QZ_LOG_LEVEL_ERR(6, "http-client,next chunked!sock:%u,%u, task:%u", static_cast<unsigned>(task->socket), pos,
                         task->taskId);
      }
      continue;
    }
    if (rem == 0) return pos;
    pos += parseTaskContent(task, p, rem);
    if (task->conn_state == kConnFailed) return pos;
    // A body that runs until the close never ends here; finishOnClose() ends it.
    if (task->body_mode == kBodyLength && task->received == task->expected) judgeTaskEnd(task);
  }
  if (task->state == kTaskReceiving && task->conn_state != kConnFailed) {
    // A data chunk not followed by its CRLF.
    fail(task, kHttpBadResponse);
    QZ_LOG_LEVEL_ERR(1, "http-client,error chunked head,socket(%u),len:%u,task:%u",
                     static_cast<unsigned>(task->socket), n - pos, task->taskId);
    return pos;
  }
  if (task->state == kTaskFinished || task->state == kTaskDone) {
    // A blank line after the response is tolerated. Anything else is dropped too, since all `n`
    // bytes are reported as used.
    const uint32_t blank = CHttpUtils::scanEmptyLine(data + pos, n - pos, nullptr);
    if (pos + blank < n) {
      // Bytes after the response: the connection is out of step and never reused.
      task->reusable = false;
      QZ_LOG_LEVEL_ERR(1, "http-client,not chunked,but left some data!len:%u,task:%u", n - pos - blank,
                       task->taskId);
    }
    return n;
  }
  // Reached, for example, when judgeTaskEnd() failed the task inside the loop.
  return pos;
}
