// The piece-transfer client's first-piece delay, which the live state map
// prints. The P2P layer implements it and registers it with CRecieverData.
#pragma once

class IFirstPieceSource {
 public:
  virtual ~IFirstPieceSource() = default;
  // Milliseconds from task start to the first piece received.
  virtual unsigned getFirstPieceMs() = 0;
};
