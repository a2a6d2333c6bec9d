// The callbacks of a C++ host that links the engine directly. The host derives
// from it and passes its object to the channel start with receiver type 1; the
// engine calls it on its monitor thread and never deletes it. Once the object is
// destroyed the engine no longer calls it, even for channels still running.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "runtime/qz_export.h"

class CFrontReceiverLink;

// Exported with the library, so a host's class can derive from it.
class QZ_API CFrontReceiver {
 public:
  CFrontReceiver();
  // A copy is another receiver: the engine's calls for the original never reach it.
  CFrontReceiver(const CFrontReceiver&);
  CFrontReceiver& operator=(const CFrontReceiver&) { return *this; }
  virtual ~CFrontReceiver();

  // The engine's handle on this receiver.
  const std::shared_ptr<CFrontReceiverLink>& frontLink() const { return link_; }

  // The metric or state map of one tick; the map lives only for the call.
  virtual int onPublishMetric(int chanId, const std::map<std::string, std::string>& metric);
  virtual int onPublishState(int chanId, const std::map<std::string, std::string>& state);
  virtual void onUpdateInternetIP(int chanId, const char* ip, unsigned short localPort);
  // name and value may be null.
  virtual void onEvent(int chanId, int code, const char* name, const char* value);
  // Milliseconds of media the host's player holds.
  virtual int getPlayerCacheTimeMs(int chanId);

 private:
  std::shared_ptr<CFrontReceiverLink> link_;
};
