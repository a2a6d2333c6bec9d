/*
 * Defines the pointer that install() sets and instance() reads, initially null.
 */
#include "engine/i_index_maps.h"

std::atomic<IIndexMaps*> IIndexMaps::s_maps{nullptr};
