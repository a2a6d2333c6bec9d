// Callback interface of a thin-HTTP-client user. Every call comes on the client thread.
#pragma once

#include <cstdint>

class httpRecieve {
 public:
  // The task has ended: the HTTP status of a complete response, or 901 (time-out),
  // 902 (socket failure) or 905 (malformed response).
  virtual int onFinished(uint32_t taskId, uint16_t status, void* user) = 0;
  // A piece of the body: `data` is valid only during the call. `offset` counts from the
  // body's (or, chunked, the chunk's) start; `total` is its announced size, or
  // kHttpTotalUnknown for a body whose size is not known in advance. The result is ignored.
  virtual int onRecieve(uint32_t taskId, const char* data, uint32_t offset, uint32_t len, uint32_t total,
                        void* user) = 0;
  // The client no longer needs the request body the user lent it.
  virtual int onSended(uint32_t taskId, const void* body, void* user) = 0;
  // No callback for this receiver will come any more; it may be destroyed now.
  virtual void onReciverReleased() = 0;
  // A redirection target (NUL-terminated) from a 3xx response, before onFinished.
  virtual int onRedirect(uint32_t taskId, void* user, const char* location) {
    (void)taskId;
    (void)user;
    (void)location;
    return 0;
  }

 protected:
  // Users own their receivers; the client never deletes one.
  ~httpRecieve() = default;
};

// `total` of a body piece whose whole size is not known (decoded or close-delimited bodies).
constexpr uint32_t kHttpTotalUnknown = 0xFFFFFFFFu;
