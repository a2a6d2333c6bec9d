/*
 * Serves the clients of the select loop: takes requests from their bytes, fetches the resource
 * from the provider piece by piece and sends it behind an HTTP head. doRead parses a request and
 * asks for its first piece; doSend sends it and asks for the next until the reply is whole, and
 * finishRequest then takes up any request already held. Heads and error pages are built in the
 * client's out buffer, which goes ahead of the piece. A failing client is marked closing and
 * removed later by doRead or doSend, so that no pointer goes stale during a walk.
 */
#include "delivery/thin_http_worker.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "delivery/http_resource.h"
#include "runtime/alloc.h"
#include "runtime/http_utils.h"
#include "runtime/log.h"
#include "runtime/qz_time.h"
#include "runtime/string_utils.h"

namespace {

constexpr uint32_t kNoChan = 0xFFFFFFFFu;
constexpr uint64_t kTotalUnknown = httpResource::kNoAnswerYet;
// A head of at most this size goes out in the same send as the start of its body.
constexpr uint32_t kHeadRoom = 512;
constexpr uint32_t kPageRoom = 2048;

// Sends `a` then `b` as far as the socket takes them: the bytes sent, -1 on an error.
// Never raises SIGPIPE.
int send_two(int fd, const void* a, size_t alen, const void* b, size_t blen) {
  iovec v[2];
  v[0].iov_base = const_cast<void*>(a);
  v[0].iov_len = alen;
  v[1].iov_base = const_cast<void*>(b);
  v[1].iov_len = blen;
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = blen > 0 ? 2 : 1;
  for (;;) {
    ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // A full socket buffer counts as 0 bytes sent, which callers take as "try again later" and not
    // as an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

void appendf(std::string& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& s, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  // vsnprintf returns the length it wanted, which may be more than it wrote; a longer line is cut
  // at 511 bytes.
  if (n > 0) s.append(line, static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1);
}

}  // namespace

CThinHttpWorker::CThinHttpWorker(httpResource* res) : provider(res), clientCount(0) {
  mutex_.initialize("ThinHttpWorker");
}

CThinHttpWorker::~CThinHttpWorker() { closeAll(); }

// These codes are sent in many pieces under one head. Codes 2 and 4 also get a plain reply, but as
// a single piece with its own length.
bool CThinHttpWorker::isByteStream(uint8_t extCode) {
  return extCode == 1 || extCode == 3 || extCode == 5 || extCode == 6;
}

// Picks the client unused for longest among those with no request, piece or unsent bytes; null
// when each one is busy.
ClientNode* CThinHttpWorker::evictable() {
  ClientNode* best = nullptr;
  for (ClientNode* c = clients.front(); c != nullptr; c = clients.next(c)) {
    const bool busy = c->closing || c->active || c->pending != 0 || c->piece != nullptr || c->outSent < c->out.size();
    if (!busy && (best == nullptr || c->lastUseMs < best->lastUseMs)) best = c;
  }
  return best;
}

bool CThinHttpWorker::doAccept(int fd, const qz_sock_addr& address, uint8_t tick) {
  // A socket that will be refused for its number anyway must not cost an idle client its
  // connection.
  if (clientCount >= kMaxClients && qz_sock_fits_select(fd)) {
    if (ClientNode* idle = evictable()) {
      QZ_LOG_LEVEL_RECORD(3, "ThinHttp-proxy,close idle client:%d for a new one, size:%u", idle->fd, clientCount);
      removeClient(idle);
    }
  }
  // The count is tested again, because there may have been no idle client to remove. On false the
  // socket stays with the caller.
  if (clientCount >= kMaxClients || !qz_sock_fits_select(fd)) {
    QZ_LOG_LEVEL_ERR(1, "ThinHttp-proxy,refused client:%d,%s, size:%u", fd, StringUtils::AddrToStr_unSafe(address),
                     clientCount);
    return false;
  }
  void* block = QZ_ZALLOC(sizeof(ClientNode));
  if (block == nullptr) return false;
  // Built in separately allocated memory, so removeClient has to run the destructor by hand before
  // free_ex.
  ClientNode* c = new (block) ClientNode();
  c->fd = fd;
  c->lastTick = tick;
  c->lastUseMs = qz_clock();
  c->peer = address;
  c->chanId = kNoChan;
  // Heads and short replies are small sends; they must not wait for the peer's delayed ack.
  int one = 1;
  qz_sock_setopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  clients.push_back(c);
  ++clientCount;
  QZ_LOG_LEVEL_RECORD(3, "ThinHttp-proxy,new client:%d,%s, size:%u", fd, StringUtils::AddrToStr_unSafe(address),
                      clientCount);
  return true;
}

int CThinHttpWorker::fillSets(fd_set* read, fd_set* write, int maxFd) {
  for (ClientNode* c = clients.front(); c != nullptr; c = clients.next(c)) {
    if (c->closing) continue;
    // With a full input buffer the client is left out; otherwise select would keep returning for
    // bytes that there is no room to read.
    if (c->in.room() > 0) FD_SET(c->fd, read);
    // Watched for writing only when a send has been left unfinished, since an open socket is
    // nearly always writable and the loop would spin. A piece whose head is not built yet is left
    // to the next doSend.
    const bool blocked =
        c->outSent < c->out.size() || (c->piece != nullptr && c->pieceSent < c->pieceLen && c->headSent);
    if (blocked) FD_SET(c->fd, write);
    if (c->fd > maxFd) maxFd = c->fd;
  }
  return maxFd;
}

void CThinHttpWorker::doRead(const fd_set* read, uint8_t tick) {
  ClientNode* c = clients.front();
  while (c != nullptr) {
    // Taken before c may be freed. Reading can mark other clients closing but frees none of them,
    // so next stays valid.
    ClientNode* next = clients.next(c);
    if (!c->closing && FD_ISSET(c->fd, read)) {
      c->lastTick = tick;
      procReadData(c, tick);
    }
    if (c->closing) removeClient(c);
    c = next;
  }
}

void CThinHttpWorker::procReadData(ClientNode* c, uint8_t) {
  const uint32_t room = c->in.room();
  if (room == 0) return;
  const int n = qz_sock_recv(c->fd, c->in.bytes + c->in.len, static_cast<int>(room));
  if (n == 0) return;
  if (n < 0) {
    c->closing = 1;
    return;
  }
  c->in.received(static_cast<uint32_t>(n));
  takeRequests(c);
  // Called after takeRequests, so the clock runs only for bytes left over as an unfinished head.
  noteHead(c);
}

// headSinceMs holds the time an unfinished head began to wait, or 0 when none does. Further bytes
// do not renew it, so a head that trickles in still meets the kHeadMs limit in doSend. Bytes
// waiting behind an active request do not count.
void CThinHttpWorker::noteHead(ClientNode* c) {
  if (c->active || c->in.len == 0)
    c->headSinceMs = 0;
  else if (c->headSinceMs == 0)
    c->headSinceMs = qz_clock();
}

void CThinHttpWorker::takeRequests(ClientNode* c) {
  // HTTP/1.1 answers in order: a request waits until the one before it is answered.
  while (!c->active && !c->closing && c->in.len > 0) {
    ThinHttpRequest req;
    const uint32_t held = c->in.len;
    const int r = c->in.next(req);
    if (r == kThinHttpNeedMore) return;
    if (r == kThinHttpNotRequest) {
      QZ_LOG_LEVEL_ERR(1, "unkown http-heads:%u", held);
      return;
    }
    const uint32_t headLen = static_cast<uint32_t>(r);
    startRequest(c, req, headLen);
    // Consumed after startRequest has copied the path, because consuming moves the bytes that
    // pathOffset refers to.
    c->in.consume(headLen);
  }
}

// Clears what belongs to a single request. The socket, the uri buffer, requestId, pending and the
// timing fields outlive it and are left alone.
void CThinHttpWorker::resetRequestCtrl(ClientNode* c) {
  c->method = 0;
  c->connection = 0;
  c->rangeMode = 0;
  c->pos = 0;
  c->end = 0;
  c->headSent = 0;
  c->chunkHeadSent = 0;
  c->wait = 0;
  c->retryAt = 0;
  c->retries = 0;
  c->piece = nullptr;
  c->pin.reset();
  c->pieceSent = 0;
  c->pieceLen = 0;
  c->total = 0;
  c->tsIdx = 0;
  c->blockId = 0;
  c->popType = 0;
  c->replyKind = 1;
  c->rangeChecked = 0;
  c->rangeHasLast = 0;
  c->rangeFirst = 0;
  c->rangeLast = 0;
  c->finishAfterOut = 0;
  c->out.clear();
  c->outSent = 0;
}

void CThinHttpWorker::startRequest(ClientNode* c, const ThinHttpRequest& req, uint32_t headLen) {
  resetRequestCtrl(c);
  c->method = req.method;
  const uint32_t pathLen = req.pathLen;
  // The buffer is kept between requests on the connection and replaced only when a path does not
  // fit.
  if (c->uri == nullptr || c->uriCap < pathLen + 1) {
    free_ex(c->uri);
    c->uri = static_cast<char*>(QZ_MALLOC(pathLen + 1));
    // A path is shorter than kMaxHead, so its size with the terminator fits 16 bits.
    c->uriCap = c->uri != nullptr ? static_cast<uint16_t>(pathLen + 1) : 0;
  }
  // These point into uri, whose memory may just have been freed.
  c->name = c->ext = c->blockIdText = nullptr;
  c->chanId = kNoChan;
  if (c->uri == nullptr) {
    c->closing = 1;
    return;
  }
  std::memcpy(c->uri, c->in.bytes + req.pathOffset, pathLen);
  c->uri[pathLen] = 0;
  QZ_LOG_LEVEL_RECORD(3, "ThinHttp-proxy,optType:%u,heads:%u,content:%u,next:%u,uri:%s, sock:%d", req.method,
                      req.headers, headLen, c->in.len - headLen, c->uri, c->fd);
  c->connection = req.connection;
  // A Range that cannot be read is ignored, as a server may.
  if (req.rangeMode != 0 && !req.rangeBad) {
    c->rangeMode = req.rangeMode;
    c->rangeFirst = req.rangeFirst;
    c->rangeLast = req.rangeLast;
    c->rangeHasLast = req.rangeHasLast;
    if (c->rangeMode == 1) {
      c->pos = req.rangeFirst;
      // end is exclusive, so bytes=0-99 gives 100. For the largest 64-bit value the addition would
      // wrap to 0, which means that no end was given.
      if (req.rangeHasLast && req.rangeLast != UINT64_MAX) c->end = req.rangeLast + 1;
    }
  }
  c->extCode = 255;
  c->contentType = nullptr;
  c->lastUseMs = qz_clock();
  c->active = 1;
  if (c->pending < 255) ++c->pending;
  if (!getResourceName(c) || c->extCode == 255) {
    // Not answered: the path names no resource of the table.
    c->active = 0;
    if (c->pending > 0) --c->pending;
    return;
  }
  // Each request's own extension decides between a plain and a chunked reply.
  c->replyKind = c->extCode >= 1 && c->extCode <= 6 ? 1 : 2;
  int requestId = static_cast<int>(c->requestId);
  // drag works on a copy of the id, stored back only when it returns 1. The other clients are
  // marked and not removed, because doRead or doSend may hold one of them as its next.
  if (provider->drag(static_cast<int>(c->chanId), c->uri, c->extCode, c->pos, requestId, c->name, c->blockIdText) ==
      1) {
    c->requestId = static_cast<uint32_t>(requestId);
    // A seek replaces the player's older connections to the channel.
    for (ClientNode* o = clients.front(); o != nullptr; o = clients.next(o))
      if (o != c && o->chanId == c->chanId && o->fd != c->fd) o->closing = 1;
  }
  // The first piece goes out in the send pass that follows every read.
  resourceStep(c);
}

// Cuts the query off uri in place and points the client's name fields into it. False means the
// path has no '/' or no '.', and extCode then keeps the 255 set by the caller.
bool CThinHttpWorker::getResourceName(ClientNode* c) {
  ThinHttpPath parts;
  if (!splitThinHttpPath(c->uri, parts)) return false;
  c->name = parts.name;
  c->ext = parts.ext;
  c->blockIdText = parts.blockIdText;
  c->chanId = parts.chanId;
  const char* dot = parts.ext;
  // Only the extension is lower-cased: file names are looked up as the index wrote them.
  size_t n = std::strlen(dot);
  // A longer extension is cut so that the terminator still fits.
  if (n >= sizeof(c->extLower)) n = sizeof(c->extLower) - 1;
  for (size_t i = 0; i < n; ++i) {
    char ch = dot[i];
    c->extLower[i] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  c->extLower[n] = 0;
  uint16_t code = CHttpUtils::kUnknownExtension;
  c->contentType = CHttpUtils::extNameTocontentType(c->extLower, code);
  c->extCode = static_cast<uint8_t>(code);
  return true;
}

// Asks the provider for the piece at pos. With data, the piece is stored for sendResource;
// without, the result is a not-found page, a closed connection, or a plain return that leaves the
// request for a later doSend. The second round serves the suffix form of Range, the one case in
// which checkRange moves pos.
void CThinHttpWorker::resourceStep(ClientNode* c) {
  if (c->extCode == 255 || c->finishAfterOut) return;
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint32_t len = 0;
    uint64_t total = 0;
    uint8_t kind = 0, popType = 0, wait = 0;
    uint32_t blockId = c->blockId, tsIdx = c->tsIdx;
    int requestId = static_cast<int>(c->requestId);  // what the provider writes is not kept
    DataPin pin;
    const uint8_t* data =
        provider->getResource(static_cast<int>(c->chanId), c->uri, c->extCode, c->pos, len, total, kind, popType,
                              blockId, tsIdx, requestId, wait, c->name, c->blockIdText, c->ext, &pin);
    c->popType = popType;
    c->blockId = blockId;
    c->tsIdx = tsIdx;
    c->wait = wait;
    if (wait) c->retryAt = qz_clock() + kRetryMs;
    const bool chunked = c->replyKind == 2;
    // The range is checked once per request, as soon as the size is known. Chunked replies take no
    // notice of it.
    if (!chunked && total != 0 && total != kTotalUnknown && !c->rangeChecked) {
      const uint64_t before = c->pos;
      c->total = total;
      if (!checkRange(c)) {
        queueUnsatisfiable(c);
        return;
      }
      // The suffix form learns its start from the total: ask again from there.
      if (c->pos != before) continue;
    }
    if (data != nullptr && len > 0) {
      c->total = total;
      c->pieceSent = 0;
      c->pieceLen = len;
      c->piece = data;
      // The pin is kept for as long as piece points at the data; the two are set and cleared
      // together.
      c->pin = std::move(pin);
      if (chunked) {
        c->chunkHeadSent = 0;
      } else {
        // A byte stream has one head for all its pieces, so the mark must survive from piece to
        // piece there.
        if (!isByteStream(c->extCode)) c->headSent = 0;
        // An end of 0 means none was given, and one past the resource is cut to its size.
        if (c->end == 0 || c->end > total) c->end = total;
        if (c->end <= c->pos) {
          // Nothing of this piece is wanted.
          c->piece = nullptr;
          c->pin.reset();
          c->pieceLen = 0;
          queueUnsatisfiable(c);
          return;
        }
        // With pos 900, end 1000 and a piece of 188 bytes, 100 are kept. The difference is below
        // pieceLen here, so it fits 32 bits.
        if (c->pos + c->pieceLen > c->end) c->pieceLen = static_cast<uint32_t>(c->end - c->pos);
        // A text reply is one piece with its own head.
        if (!isByteStream(c->extCode)) c->end = c->pos + c->pieceLen;
      }
      return;
    }
    if (chunked) return;
    if (total == 0) {
      if (wait) {
        c->total = c->end = 0;
        // With nothing pending, doSend passes the client over until retryAt instead of asking on
        // every pass.
        if (c->pending > 0) --c->pending;
      } else if (c->headSent) {
        // Gone in the middle of its reply: a not-found page would land inside the body.
        c->closing = 1;
      } else {
        queueNotFound(c);
      }
      return;
    }
    // No data and no size yet: pos and end stay as they are for a later attempt.
    if (total == kTotalUnknown) return;
    c->total = total;
    if (c->end == 0 || c->end > total) c->end = total;
    return;
  }
}

// Settles pos and end against the total, which must be known and not zero. False makes the caller
// answer 416.
bool CThinHttpWorker::checkRange(ClientNode* c) {
  c->rangeChecked = 1;
  const uint64_t total = c->total;
  if (c->rangeMode == 2) {
    // "bytes=-0" asks for no bytes, which cannot be satisfied.
    if (c->rangeFirst == 0) return false;
    // With a total of 2000, "bytes=-500" starts at 1500, and "bytes=-3000" takes everything from 0
    // instead of wrapping below it.
    c->pos = total > c->rangeFirst ? total - c->rangeFirst : 0;
    c->end = total;
    return true;
  }
  if (c->rangeMode == 1) {
    // Positions count from 0, so with a total of 2000 a start of 1999 is the last one accepted.
    if (c->rangeFirst >= total) return false;
    if (c->rangeHasLast) {
      if (c->rangeLast < c->rangeFirst) return false;
      // rangeLast is inclusive and end exclusive: "bytes=100-199" ends at 200. Comparing first
      // keeps the addition from overflowing.
      c->end = c->rangeLast >= total ? total : c->rangeLast + 1;
    }
  }
  return true;
}

// Must run after resourceStep has stored the piece, because a text reply takes its Content-Length
// from pieceLen and a byte stream takes it from pos and end.
void CThinHttpWorker::buildHead(ClientNode* c) {
  char date[64];
  qz_get_http_gmtime(date);
  const bool chunked = c->replyKind == 2;
  // A part only for a Range: some players refuse a 206 to a plain GET.
  const bool partial = !chunked && c->rangeMode != 0;
  const uint32_t status = partial ? 206 : 200;
  std::string& h = c->out;
  appendf(h,
          "HTTP/1.1 %u %s\r\nServer: local/1.0.1\r\nDate: %s\r\nContent-Type: %s;charset=utf-8\r\nConnection: %s\r\n",
          status, CHttpUtils::httpd_ReasonFromCode(status), date, c->contentType, "keep-alive");
  if (chunked) {
    h += "Transfer-Encoding: chunked\r\n\r\n";
  } else if (partial) {
    if (isByteStream(c->extCode)) {
      // With pos 100, end 200 and total 2000 the head says "bytes 100-199/2000" and a length of
      // 100.
      uint64_t replyEnd = c->end < c->total ? c->end : c->total;
      appendf(h, "Content-Range: bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64 "\r\nContent-Length: %" PRIu64 "\r\n\r\n",
              c->pos, replyEnd - 1, c->total, replyEnd - c->pos);
    } else {
      appendf(h, "Content-Range: bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64 "\r\nContent-Length: %u\r\n\r\n", c->pos,
              c->pos + c->pieceLen - 1, c->total, c->pieceLen);
    }
  } else if (isByteStream(c->extCode)) {
    const uint64_t replyEnd = c->end < c->total ? c->end : c->total;
    appendf(h, "Content-Length: %" PRIu64 "\r\n\r\n", replyEnd - c->pos);
  } else {
    appendf(h, "Content-Length: %u\r\n\r\n", c->pieceLen);
  }
}

// Puts the whole reply into out, with no piece; finishAfterOut makes sendResource flush it and end
// the request.
void CThinHttpWorker::queueNotFound(ClientNode* c) {
  // The page in at most 2,048 bytes, then its head.
  char page[kPageRoom];
  const char* reason = CHttpUtils::httpd_ReasonFromCode(404);
  const int n = std::snprintf(page, sizeof(page),
                              "<?xml version=\"1.0\" encoding=\"ascii\" ?>\r\n"
                              "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
                              "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\r\n"
                              "<html lang=\"en\">\r\n<head>\r\n<title>%s</title>\r\n</head>\r\n<body>\r\n"
                              "<h1>%d %s</h1>\r\n<hr />\r\n</body>\r\n</html>\r\n",
                              reason, 404, reason);
  c->out.clear();
  c->outSent = 0;
  // The page is made before its head because the head states the page's length. A page that did
  // not fit is not sent.
  if (n > 0 && static_cast<size_t>(n) < sizeof(page)) {
    appendf(c->out, "HTTP/1.1 %d %s\r\nContent-Length: %d\r\nContent-Type: text/html; charset=UTF-8;\r\n\r\n", 404,
            reason, n);
    c->out.append(page, static_cast<size_t>(n));
  }
  c->total = c->end = 1;
  c->finishAfterOut = 1;
}

void CThinHttpWorker::queueUnsatisfiable(ClientNode* c) {
  char date[64];
  qz_get_http_gmtime(date);
  c->out.clear();
  c->outSent = 0;
  appendf(c->out,
          "HTTP/1.1 416 %s\r\nServer: local/1.0.1\r\nDate: %s\r\nContent-Range: bytes */%" PRIu64
          "\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
          CHttpUtils::httpd_ReasonFromCode(416), date, c->total);
  c->finishAfterOut = 1;
}

// stallSinceMs marks the first send that took nothing, and a send that takes bytes clears it. A
// slow reader is therefore kept, while one that takes nothing for kStallMs is dropped in doSend.
int CThinHttpWorker::sendTo(ClientNode* c, const void* a, size_t alen, const void* b, size_t blen) {
  const int n = send_two(c->fd, a, alen, b, blen);
  if (n > 0) {
    c->stallSinceMs = 0;
    c->lastUseMs = qz_clock();
  } else if (n == 0 && alen + blen > 0 && c->stallSinceMs == 0) {
    c->stallSinceMs = qz_clock();
  }
  return n;
}

// True once out is empty. False means either a full socket, with outSent keeping the place for the
// next pass, or a failed one, which has closing set.
bool CThinHttpWorker::flushOut(ClientNode* c) {
  while (c->outSent < c->out.size()) {
    const int n = sendTo(c, c->out.data() + c->outSent, c->out.size() - c->outSent, nullptr, 0);
    if (n < 0) {
      QZ_LOG_LEVEL_ERR(1, "ThinHttp-proxy,send-failed:%d,uri:%s", c->fd, c->uri != nullptr ? c->uri : "");
      c->closing = 1;
      return false;
    }
    if (n == 0) return false;
    c->outSent += static_cast<size_t>(n);
  }
  c->out.clear();
  c->outSent = 0;
  return true;
}

// sent counts bytes of the piece only. With 200 head bytes left, a send of 150 moves outSent on
// and reports 0, while a send of 700 empties out and reports 500.
int CThinHttpWorker::sendPiece(ClientNode* c, uint32_t& sent) {
  // A short head goes out together with the start of the piece.
  const size_t headLeft = c->out.size() - c->outSent;
  const int n =
      sendTo(c, c->out.data() + c->outSent, headLeft, c->piece + c->pieceSent, c->pieceLen - c->pieceSent);
  if (n < 0) return -1;
  size_t got = static_cast<size_t>(n);
  if (got < headLeft) {
    c->outSent += got;
    sent = 0;
    return 0;
  }
  got -= headLeft;
  c->out.clear();
  c->outSent = 0;
  sent = static_cast<uint32_t>(got);
  return 0;
}

// Passes pos and pieceLen as they stand, so the caller's order counts: after a whole piece pos
// already lies past it, while pieceLen still holds its size.
void CThinHttpWorker::release(ClientNode* c, const uint8_t* data, uint8_t sent, uint8_t finished) {
  provider->releaseSource(static_cast<int>(c->chanId), c->uri, data, c->extCode, c->blockId, c->tsIdx, c->pos,
                          c->pieceLen, c->popType, sent, finished, c->name);
}

void CThinHttpWorker::finishRequest(ClientNode* c) {
  if (c->pending > 0) --c->pending;
  c->headSent = 0;
  c->tsIdx = 0;
  c->retries = 0;
  c->active = 0;
  c->finishAfterOut = 0;
  c->wait = 0;
  c->retryAt = 0;
  c->stallSinceMs = 0;
  c->lastUseMs = qz_clock();
  // Bytes received during the reply may already hold the next request, and no socket event would
  // announce them again. active has to be 0 by now, or takeRequests would return at once.
  takeRequests(c);
  noteHead(c);
}

// Sends at most kPiecesPerPass pieces, so that one fast client does not keep the others waiting,
// and leaves early when the socket is full or no piece is ready.
void CThinHttpWorker::sendResource(ClientNode* c) {
  for (uint32_t pieces = 0; pieces < kPiecesPerPass && !c->closing;) {
    if (c->finishAfterOut) {
      if (flushOut(c)) finishRequest(c);
      return;
    }
    if (c->piece == nullptr) return;
    if (!c->headSent) {
      buildHead(c);
      c->headSent = 1;
    }
    if (c->replyKind == 2 && !c->chunkHeadSent) {
      // Chunk sizes are hexadecimal: a piece of 188 bytes is announced as "bc".
      appendf(c->out, "%x\r\n", c->pieceLen);
      c->chunkHeadSent = 1;
    }
    // A long head is sent alone; a short one with the piece.
    if (c->out.size() - c->outSent > kHeadRoom && !flushOut(c)) return;
    uint32_t sent = 0;
    if (sendPiece(c, sent) < 0) {
      QZ_LOG_LEVEL_ERR(1, "ThinHttp-proxy,send-failed:%d,uri:%s", c->fd, c->uri != nullptr ? c->uri : "");
      c->closing = 1;
      return;
    }
    c->pieceSent += sent;
    if (c->pieceSent < c->pieceLen) {
      // The piece and its pin are kept, and the next pass goes on from pieceSent.
      if (sent > 0) release(c, c->piece, 0, 0);
      return;
    }
    // The piece is done.
    c->pos += c->pieceLen;
    c->piece = nullptr;
    c->pin.reset();
    c->pieceSent = 0;
    c->retryAt = qz_clock() + kRetryMs;
    ++pieces;
    if (c->replyKind == 2) {
      // The line end that closes the chunk is queued here and sent by the flush below, or ahead of
      // the next chunk when the socket is full.
      c->out += "\r\n";
      c->retries = 0;
      release(c, nullptr, 1, 0);
    } else if (c->end != 0 && c->pos >= c->end) {
      release(c, nullptr, 1, 1);
      QZ_LOG_LEVEL_RECORD(3, "ThinHttp-proxy,finished to send:%s,last len:%u,sock:%d, retry:%u", c->uri, c->pieceLen,
                          c->fd, c->retries);
      // This may start the next request and overwrite the fields of the finished one, so the
      // release and the log line come before it.
      finishRequest(c);
      // A request that was waiting behind this one may already have its first piece.
      if (c->piece == nullptr && c->out.empty()) return;
      // Looping instead of calling itself keeps the stack flat through a run of waiting requests,
      // and their pieces count against the same limit.
      continue;
    } else {
      release(c, nullptr, 1, 0);
      c->pieceLen = 0;
      c->tsIdx = 0;
    }
    if (!flushOut(c)) return;
    resourceStep(c);
  }
}

void CThinHttpWorker::doSend(uint8_t tick) {
  const uint64_t now = qz_clock();
  ClientNode* c = clients.front();
  while (c != nullptr) {
    ClientNode* next = clients.next(c);
    // Two limits apply: a head must be whole within kHeadMs, and a reply must not stand still for
    // kStallMs.
    const bool late = (c->headSinceMs != 0 && now >= c->headSinceMs + kHeadMs) ||
                      (c->stallSinceMs != 0 && now >= c->stallSinceMs + kStallMs);
    if (late) {
      QZ_LOG_LEVEL_RECORD(3, "ThinHttp-proxy,drop client:%d,%s", c->fd,
                          c->headSinceMs != 0 ? "head not whole in time" : "reply not read");
    }
    // The difference is cut to 8 bits so that it survives the tick wrapping: tick 3 against a
    // lastTick of 250 gives 9.
    if (static_cast<uint8_t>(tick - c->lastTick) > kIdleTicks || c->closing || late) {
      removeClient(c);
      c = next;
      continue;
    }
    const bool sending = c->piece != nullptr || c->outSent < c->out.size();
    // A client with no request and nothing to send is passed over, unless the provider asked for a
    // wait and its time has come.
    if (c->pending == 0 && !sending) {
      if (!(c->wait && c->retryAt != 0 && now > c->retryAt)) {
        c = next;
        continue;
      }
    }
    if (c->wait) {
      c->wait = 0;
      c->retryAt = 0;
      ++c->retries;
    }
    // Asks only when no piece is in hand; one that is partly sent must go out first.
    if (c->piece == nullptr && !c->finishAfterOut && c->active) resourceStep(c);
    // lastTick otherwise moves only on accept and when the socket is readable, so these replies
    // are kept from counting as idle while the client just listens.
    if (c->replyKind == 2 || c->extCode == 5) c->lastTick = tick;
    if (c->piece != nullptr || c->outSent < c->out.size()) sendResource(c);
    if (c->closing) removeClient(c);
    c = next;
  }
}

// The node is unlinked before it is destroyed, and c is invalid afterwards, so a walk must have
// taken its next client already.
void CThinHttpWorker::removeClient(ClientNode* c) {
  procClientClose(c);
  clients.erase(c);
  if (clientCount > 0) --clientCount;
  c->~ClientNode();
  free_ex(c);
}

void CThinHttpWorker::procClientClose(ClientNode* c) {
  QZ_LOG_LEVEL_RECORD(3, "ThinHttp-proxy,close client:%d,%u", c->fd, c->connection);
  // Comes first because release passes uri and name, which are freed and cleared below.
  if (c->piece != nullptr) release(c, nullptr, 0, 0);
  qz_sock_close(c->fd);
  c->fd = -1;
  free_ex(c->uri);
  c->uri = nullptr;
  c->name = c->ext = c->blockIdText = nullptr;
  c->piece = nullptr;
  c->pin.reset();
}

void CThinHttpWorker::closeAll() {
  while (ClientNode* c = clients.front()) removeClient(c);
}
