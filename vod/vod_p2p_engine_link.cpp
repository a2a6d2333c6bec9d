/*
 * Passes three calls straight to the engine's transfer part and checks that part for null on each
 * call: without it the block download returns 0 and the other two calls do nothing.
 */
#include "vod/vod_p2p_engine_link.h"

#include "p2p/peer_trans_base.h"
#include "vod/vod_peer_trans.h"

int CVodP2PEngineLink::downloadBlockFromCdn(const char* uri, uint32_t block, uint32_t value, uint16_t timeoutSec,
                                            uint8_t resType) {
  CPeerTransBase* t = engine_.trans();
  return t != nullptr ? t->downloadBlockFromCdn(uri, block, value, timeoutSec, resType) : 0;
}

void CVodP2PEngineLink::updateGetCdnDataTime() {
  if (CPeerTransBase* t = engine_.trans()) t->updateGetCdnDataTime();
}

void CVodP2PEngineLink::addrNotify(ChannelGroupNode* node) {
  if (CVodPeerTrans* t = engine_.vodTrans()) t->addrNotify(node);
}
