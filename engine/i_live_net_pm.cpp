/*
 * Defines the process-wide facade pointer, null until install() stores one.
 */
#include "engine/i_live_net_pm.h"

std::atomic<ILiveNetPm*> ILiveNetPm::s_facade{nullptr};
