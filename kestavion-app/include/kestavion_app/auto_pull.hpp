#pragma once
// The automatic pull: one task per store asks the server, every interval counted from the end of
// the previous cycle (the first time one interval after the start), whether the vault of the store
// in its sync slot has a newer version. A newer one is merged into the file; then the managed
// store re-reads the file and the pages get "dictionary-updated" / "text-snippets-updated". Cycles
// are skipped while the slot is empty or has no open vault session; failures are logged and the
// next cycle comes as usual.
//
//   SyncTask pull = dictionary_auto_pull_task(state);   // the shell's setup step
//
// The task runs on a thread of its own (sync_runtime.hpp) until the returned handle is destroyed;
// keep the handle for the life of the process.
#include "kestavion_app/sync_runtime.hpp"

#include <chrono>
#include <memory>

namespace kestavion_app {

struct AppState;

inline constexpr std::chrono::milliseconds kAutoPullInterval{15000};

// Log targets "kestavion_app::auto_pull" and "kestavion_app::auto_pull_snippets"; `interval` is
// 15 s in the program.
SyncTask dictionary_auto_pull_task(std::shared_ptr<const AppState> state,
                                   std::chrono::milliseconds interval = kAutoPullInterval);
SyncTask snippets_auto_pull_task(std::shared_ptr<const AppState> state,
                                 std::chrono::milliseconds interval = kAutoPullInterval);

}  // namespace kestavion_app
