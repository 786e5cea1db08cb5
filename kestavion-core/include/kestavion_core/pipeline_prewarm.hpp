#pragma once
// Nothing cold on the first dictation: what the pipeline would otherwise load or build when it first
// needs it is made ready ahead, once start-up is done.
//
//   auto warm = kestavion_core::start_prewarm(cells, snippets);  // background, lowest priority
//   warm.detach();
#include "kestavion_base/locked.hpp"
#include "kestavion_core/pipeline.hpp"
#include "kestavion_snippets/local.hpp"

#include <optional>
#include <thread>

namespace kestavion_core {

// Loads onnxruntime and makes the voice-activity model session (and runs it once), reads the
// trusted TLS roots (http::prepare_tls), builds the resampler's table for the microphone the next
// recording would use, and compiles the patterns of the dictionary's and the snippets' working
// lists. Each part is made once per process under its own guard, so this may run beside a
// dictation; a part that fails is logged (WARN) and left to the dictation that needs it, which
// tries again.
void prewarm(const PipelineCells& cells,
             const std::optional<kestavion_base::Locked<kestavion_snippets::LocalJsonSnippets>>& snippets);

// Runs prewarm on a thread of its own ("kv-prewarm") at the lowest scheduling priority and returns
// the thread; the caller joins or detaches it.
std::thread start_prewarm(PipelineCells cells,
                          std::optional<kestavion_base::Locked<kestavion_snippets::LocalJsonSnippets>> snippets);

}  // namespace kestavion_core
