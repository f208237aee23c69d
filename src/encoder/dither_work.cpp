#include "dither_work.h"

#include <cstddef>
#include <cstdlib>

namespace {

// Fresh zero pages that are read before they are written are first mapped
// to the system's shared zero page; the write that follows then replaces
// the mapping, and in a process whose threads run on many processors every
// such replacement interrupts all of them to flush their address caches. A
// cache written through once by its own thread gets pages of its own at the
// first touch instead. On one thread the replacement is cheap and the
// untouched pages are never paid for. (Volatile stores: a compiler may drop
// a zero fill of memory that calloc gave.)
void touch_for_writing(void *memory, size_t size) {
  if (memory == nullptr) return;
  volatile unsigned char *bytes = static_cast<unsigned char *>(memory);
  for (size_t i = 0; i < size; i += 4096) bytes[i] = 0;
}

}  // namespace

// The answer cache and the cell memo are empty when all zero. They come from
// calloc, whose fresh pages the system hands out already zero, so that on
// one thread only the slots a call uses are ever touched. The search index
// needs no clearing beyond its block table; its pool of lists is written as
// it grows.
void quorvel_workspace_open(quorvel_dither_workspace *workspace,
                            const quorvel_dither_shared &shared) {
  workspace->opened = true;
  workspace->search =
      static_cast<quorvel_target_search *>(std::malloc(sizeof(quorvel_target_search)));
  if (workspace->search != nullptr)
    quorvel_target_search_init(workspace->search, &shared.target_colors);
  workspace->nearest_cache =
      static_cast<quorvel_nearest_cache *>(std::calloc(1, sizeof(quorvel_nearest_cache)));
  workspace->memo = static_cast<quorvel_cell_memo *>(std::calloc(1, sizeof(quorvel_cell_memo)));
  if (shared.many_threads) {
    touch_for_writing(workspace->nearest_cache, sizeof(quorvel_nearest_cache));
    touch_for_writing(workspace->memo, sizeof(quorvel_cell_memo));
  }
}

void quorvel_workspace_close(quorvel_dither_workspace *workspace) {
  std::free(workspace->search);
  std::free(workspace->nearest_cache);
  std::free(workspace->memo);
  workspace->search = nullptr;
  workspace->nearest_cache = nullptr;
  workspace->memo = nullptr;
  workspace->opened = false;
}
