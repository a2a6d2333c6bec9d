/*
 * Defines the process-wide facade pointer, null until a facade is installed.
 */
#include "engine/i_vod_net_pm.h"

std::atomic<IVodNetPm*> IVodNetPm::s_facade{nullptr};
