// Tells when a trusted source (the CDN, a server peer) restarted its numbering under the
// same stream: back to a low number, or so far ahead or behind that the index window
// would refuse it for ever. A low number is a restart at once; one far index may be a
// stray (an old cached playlist), so the next far one that agrees with it confirms it.
#pragma once

#include <cstdint>

class CLiveIndexRestart {
 public:
  enum Verdict : uint8_t {
    kInWindow = 0,  // the window decides as usual
    kRestart = 1,   // the numbering restarted: the channel starts it afresh
    kPending = 2,   // far from the window, waiting for the next index to agree
  };
  // `idx`, a trusted index number, against `newest`, the channel's newest (0: none).
  Verdict check(uint32_t idx, uint32_t newest);
  uint32_t candidate() const { return candidate_; }

 private:
  uint32_t candidate_ = 0;  // the far index seen last, 0 none
};
