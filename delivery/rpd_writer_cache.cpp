/*
 * Tears the writers' caches down from the inside out: each node is unlinked, its text freed, its
 * destructor run by hand and its memory given back, and the caller's pointer is nulled so that a
 * repeated call does nothing.
 */
#include "delivery/rpd_writer_cache.h"

#include <new>

#include "runtime/alloc.h"

void free_drm_media_group(DrmMediaM3u8Group*& group) {
  if (group == nullptr) return;
  while (DrmMediaM3u8* m = group->medias.pop_front()) {
    // The text goes first, as the only pointer to it here lives in the node freed below.
    free_ex(m->text);
    m->~DrmMediaM3u8();
    free_ex(m);
  }
  group->~DrmMediaM3u8Group();
  free_ex(group);
  group = nullptr;
}

void free_drm_m3u8_cache(DrmM3u8Cache*& cache) {
  if (cache == nullptr) return;
  free_ex(cache->masterText);
  while (DrmMediaM3u8Group* g = cache->groups.pop_front()) free_drm_media_group(g);
  cache->~DrmM3u8Cache();
  free_ex(cache);
  cache = nullptr;
}

void free_drm_mpd_cache(DrmMpdCache*& cache) {
  if (cache == nullptr) return;
  while (DrmMpdNode* n = cache->nodes.pop_front()) {
    free_ex(n->text);
    n->~DrmMpdNode();
    free_ex(n);
  }
  cache->~DrmMpdCache();
  free_ex(cache);
  cache = nullptr;
}
