/*
 * Default callbacks that ignore their arguments and answer 0 where a result is due; construction,
 * copying included, gives the receiver its own link, and destruction cuts it.
 */
#include "engine/front_receiver.h"

#include "engine/front_receiver_link.h"

CFrontReceiver::CFrontReceiver() : link_(std::make_shared<CFrontReceiverLink>(this)) {}

CFrontReceiver::CFrontReceiver(const CFrontReceiver&) : link_(std::make_shared<CFrontReceiverLink>(this)) {}

// Other holders of the shared_ptr can keep the link alive after this object, so it is cut
// explicitly.
CFrontReceiver::~CFrontReceiver() { link_->forget(); }

int CFrontReceiver::onPublishMetric(int, const std::map<std::string, std::string>&) { return 0; }

int CFrontReceiver::onPublishState(int, const std::map<std::string, std::string>&) { return 0; }

void CFrontReceiver::onUpdateInternetIP(int, const char*, unsigned short) {}

void CFrontReceiver::onEvent(int, int, const char*, const char*) {}

int CFrontReceiver::getPlayerCacheTimeMs(int) { return 0; }
