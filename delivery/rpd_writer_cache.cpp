#include "delivery/rpd_writer_cache.h"

#include <new>

#include "runtime/alloc.h"

void free_drm_m3u8_cache(DrmM3u8Cache*& cache) {
  if (cache == nullptr) return;
  free_ex(cache->masterText);
  while (DrmMediaM3u8Group* g = cache->groups.pop_front()) {
    while (DrmMediaM3u8* m = g->medias.pop_front()) {
      free_ex(m->text);
      m->~DrmMediaM3u8();
      free_ex(m);
    }
    g->~DrmMediaM3u8Group();
    free_ex(g);
  }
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
