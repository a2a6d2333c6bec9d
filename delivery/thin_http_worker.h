// The connected clients of the local HTTP server: reads their requests, asks the
// resource provider for each piece of a reply and sends it without ever blocking the
// server thread. Only the server thread touches it.
#pragma once

#include <sys/select.h>

#include <cstdint>
#include <string>

#include "delivery/pinned_area.h"
#include "delivery/thin_http_request.h"
#include "runtime/qz_list.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_os.h"

class httpResource;

struct ClientNode : qz_list_node {
  uint8_t closing;  // close at the next pass
  int fd;
  uint8_t lastTick;       // the loop's second counter at the last accept, read or kept-alive send
  uint8_t method;         // 1 GET, 2 POST or DELETE, 4 PUT (logged only)
  uint8_t connection;     // 1 "keep-alive", 2 "close" (logged only)
  uint8_t rangeMode;      // 0 none, 1 bytes=a-b, 2 bytes=-n
  uint8_t headSent;       // the head of the current reply was queued
  uint8_t chunkHeadSent;  // the chunk size line of the current piece was queued
  uint8_t pending;        // requests read and not yet finished
  uint8_t extCode;        // of the file extension, 255 for any other
  uint8_t replyKind;      // 1 plain, 2 chunked
  uint16_t uriCap;
  char* uri;  // the request path, NUL-terminated, owned
  const char* contentType;
  uint32_t blockId;
  uint32_t tsIdx;
  uint64_t pos;  // position of the next piece in the resource
  uint64_t end;  // end (exclusive) of the reply; 0 while not known
  uint8_t wait;  // the provider asked to try again later
  uint64_t retryAt;
  uint32_t retries;
  const uint8_t* piece;  // being sent, null when none
  uint64_t total;        // length of the resource
  uint32_t pieceSent;
  uint32_t pieceLen;
  uint32_t requestId;
  uint32_t chanId;  // from the path; all bits when none
  uint8_t popType;
  const char* name;         // in `uri`
  const char* ext;          // in `uri`
  const char* blockIdText;  // in `uri`, or null

  // Beyond the record of the reply itself:
  qz_sock_addr peer;
  uint8_t active;          // a request is being answered (a new one waits behind it)
  uint8_t rangeChecked;    // the Range was checked against the total
  uint8_t finishAfterOut;  // the queued bytes are the whole reply (not-found, 416)
  uint8_t rangeHasLast;
  uint64_t rangeFirst;
  uint64_t rangeLast;
  DataPin pin;      // holds `piece`'s area
  std::string out;  // head, chunk line or page bytes not yet sent
  size_t outSent;
  ThinHttpInput in;   // bytes received and not yet taken as a request
  uint64_t headSinceMs;   // qz_clock() at the first byte of a head not yet whole; 0 none
  uint64_t stallSinceMs;  // since when reply bytes wait that the socket takes none of; 0 none
  uint64_t lastUseMs;     // accept, request or bytes sent: the eviction order
  char extLower[16];  // the extension in lower case, for the table
};

class CThinHttpWorker {
 public:
  // Clients served at once; further connections are closed at accept.
  static constexpr uint32_t kMaxClients = 64;
  static constexpr uint32_t kIdleTicks = 29;
  static constexpr uint32_t kRetryMs = 500;
  static constexpr uint32_t kPiecesPerPass = 16;
  // A request head is whole within this from its first byte; a reply the client takes no
  // byte of for this long is dropped: neither holds a slot for as long as a client likes.
  static constexpr uint64_t kHeadMs = 5000;
  static constexpr uint64_t kStallMs = 10000;

  explicit CThinHttpWorker(httpResource* provider);
  ~CThinHttpWorker();
  CThinHttpWorker(const CThinHttpWorker&) = delete;
  CThinHttpWorker& operator=(const CThinHttpWorker&) = delete;

  // Registers an accepted non-blocking socket; false (the caller closes it) when the
  // client table is full or the descriptor cannot go into a select set. A full table
  // first closes its longest-idle client without a request in progress.
  bool doAccept(int fd, const qz_sock_addr& address, uint8_t tick);
  // Adds every client's socket to the read set (while its input has room) and to the
  // write set (while bytes wait for the socket); returns the largest descriptor.
  int fillSets(fd_set* read, fd_set* write, int maxFd);
  void doRead(const fd_set* read, uint8_t tick);
  void doSend(uint8_t tick);
  void closeAll();
  uint32_t getClientCount() const { return clientCount; }

 private:
  void procReadData(ClientNode* c, uint8_t tick);
  void takeRequests(ClientNode* c);
  void startRequest(ClientNode* c, const ThinHttpRequest& req, uint32_t headLen);
  bool getResourceName(ClientNode* c);
  void resourceStep(ClientNode* c);
  bool checkRange(ClientNode* c);
  void sendResource(ClientNode* c);
  bool flushOut(ClientNode* c);
  int sendPiece(ClientNode* c, uint32_t& sent);
  // send_two for the client, keeping its stall and use marks.
  int sendTo(ClientNode* c, const void* a, size_t alen, const void* b, size_t blen);
  // Starts or ends the head deadline after the input changed.
  static void noteHead(ClientNode* c);
  // The longest-idle client without a request in progress, or null.
  ClientNode* evictable();
  void buildHead(ClientNode* c);
  void queueNotFound(ClientNode* c);
  void queueUnsatisfiable(ClientNode* c);
  void finishRequest(ClientNode* c);
  void resetRequestCtrl(ClientNode* c);
  void release(ClientNode* c, const uint8_t* data, uint8_t sent, uint8_t finished);
  void removeClient(ClientNode* c);
  void procClientClose(ClientNode* c);
  static bool isByteStream(uint8_t extCode);

  httpResource* provider;
  qz_mutex mutex_;  // set up, never taken: the worker runs on one thread
  uint32_t clientCount;
  Qz_List<ClientNode> clients;
};
