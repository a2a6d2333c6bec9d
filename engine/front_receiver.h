// The callbacks of a C++ host that links the engine directly. The host derives
// from it and passes its object to the channel start with receiver type 1; the
// engine calls it on its monitor thread and never deletes it.
#pragma once

#include <map>
#include <string>

#include "runtime/qz_export.h"

// Exported with the library, so a host's class can derive from it.
class QZ_API CFrontReceiver {
 public:
  CFrontReceiver() = default;
  virtual ~CFrontReceiver() = default;

  // The metric or state map of one tick; the map lives only for the call.
  virtual int onPublishMetric(int chanId, const std::map<std::string, std::string>& metric);
  virtual int onPublishState(int chanId, const std::map<std::string, std::string>& state);
  virtual void onUpdateInternetIP(int chanId, const char* ip, unsigned short localPort);
  // name and value may be null.
  virtual void onEvent(int chanId, int code, const char* name, const char* value);
  // Milliseconds of media the host's player holds.
  virtual int getPlayerCacheTimeMs(int chanId);
};
