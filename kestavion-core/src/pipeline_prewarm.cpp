// Readying the first dictation ahead of time.
#include "kestavion_core/pipeline_prewarm.hpp"

#include "kestavion_audio/capture.hpp"
#include "kestavion_audio/vad.hpp"
#include "kestavion_base/http.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_core/config.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace kestavion_core {
namespace {

namespace klog = kestavion_base::log;
constexpr std::string_view kTarget = "kestavion_core::pipeline";

}  // namespace

void prewarm(const PipelineCells& cells,
             const std::optional<kestavion_base::Locked<kestavion_snippets::LocalJsonSnippets>>& snippets) {
  const auto started = std::chrono::steady_clock::now();
  if (auto ready = kestavion_audio::prepare_vad(); !ready) {
    klog::warn(kTarget, "prewarm: voice-activity model not ready", {{"error", ready.error().display()}});
  }

  // The roots the speech-to-text connection is verified against, shared by every HTTP client.
  if (auto ready = kestavion_base::http::prepare_tls(); !ready) {
    klog::warn(kTarget, "prewarm: TLS roots not ready", {{"error", ready.error().display()}});
  }

  const config::AppConfig cfg = config::load_config();
  std::optional<std::string_view> preferred;
  if (cfg.audio.selected_mic) preferred = *cfg.audio.selected_mic;
  kestavion_audio::prepare_capture(preferred);

  // The passes keep every pattern they compile; passing them a blank text compiles them all.
  const auto entries = cells.dictionary.read(
      [](const kestavion_dictionary::LocalJsonDictionary& d) { return d.pipeline_entries(); });
  if (auto r = kestavion_dictionary::apply_dictionary(" ", entries); !r) {
    klog::warn(kTarget, "prewarm: dictionary patterns not ready", {{"error", r.error().display()}});
  }
  if (snippets) {
    const auto list = snippets->read([](const kestavion_snippets::LocalJsonSnippets& s) { return s.pipeline_snippets(); });
    if (auto r = kestavion_snippets::apply_snippets(" ", list); !r) {
      klog::warn(kTarget, "prewarm: snippet patterns not ready", {{"error", r.error().display()}});
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  klog::info(kTarget, "prewarm done", {{"ms", static_cast<std::uint64_t>(ms.count())}});
}

std::thread start_prewarm(PipelineCells cells,
                          std::optional<kestavion_base::Locked<kestavion_snippets::LocalJsonSnippets>> snippets) {
  return std::thread([cells = std::move(cells), snippets = std::move(snippets)] {
    pthread_setname_np(pthread_self(), "kv-prewarm");
    // Linux gives each thread its own nice value: only this thread yields to everything else.
    setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
    prewarm(cells, snippets);
  });
}

}  // namespace kestavion_core
