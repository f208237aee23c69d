#include "dither_work.h"

#include <cstdlib>

// The answer cache and the cell memo are empty when all zero. They come from
// calloc, whose fresh pages the system hands out already zero, so that only
// the slots a call uses are ever touched. The search index needs no clearing
// beyond its block table; its pool of lists is written as it grows.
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
