// The snippets' automatic pull.
#include "auto_sync.hpp"

namespace kestavion_app {

namespace {

// Runs the shared pull loop for the snippets, under log texts that tell its lines from the
// dictionary's. The loop's thread refers to this table for as long as it runs, so it must not
// become a local variable.
constexpr sync::AutoPullTexts kTexts{
    .target = "kestavion_app::auto_pull_snippets",
    .started = "snippets auto-pull task started, interval=",
    .not_initialized = "snippets auto-pull: not initialized, skipping",
    .not_active = "snippets auto-pull: sync not active, skipping",
    .failed = "snippets auto-pull: failed: ",
    .unchanged = "snippets auto-pull: server unchanged",
    .merged = "snippets auto-pull: merged new server data",
    .store_reload_failed = "snippets auto-pull: snippets state reload failed: ",
    .emit_failed = "snippets auto-pull: emit text-snippets-updated failed: ",
};

}  // namespace

// A stop cuts the wait between pulls short, but a pull already under way finishes first.
SyncTask snippets_auto_pull_task(std::shared_ptr<const AppState> state, std::chrono::milliseconds interval) {
  return sync::start_auto_pull<sync::SnippetsSide>("kv-snip-pull", std::move(state), interval, kTexts);
}

}  // namespace kestavion_app
