// The second half of a dictation: dictionary and snippets, rewrite or translation, injection into
// the window noted at the press, the record lines and the usage report; and paste-last.
#include "kestavion_base/log.hpp"
#include "kestavion_base/utf.hpp"
#include "kestavion_core/config.hpp"
#include "kestavion_core/guards.hpp"
#include "kestavion_core/pipeline.hpp"
#include "pipeline_internal.hpp"
#include "kestavion_core/records.hpp"
#include "kestavion_inject/inject.hpp"
#include "kestavion_llm_mistral/proxy.hpp"
#include "kestavion_providers/translation.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

namespace kestavion_core {
namespace {

namespace klog = kestavion_base::log;
namespace utf = kestavion_base::utf;
constexpr std::string_view kTarget = "kestavion_core::pipeline";

using kestavion_dictionary::now_ms;

std::uint64_t ms_from_seconds(double seconds) { return round_seconds(seconds * 1000.0); }

// What the rewrite step reads of the active persona.
struct PersonaSnapshot {
  std::string id;
  std::string name;
  bool rewrite_enabled = false;
  std::string output_mode;
  kestavion_providers::RewriteSettings settings;
};

// A chat rewriter for translation mode when the account key is stored; none otherwise.
std::optional<kestavion_providers::ActiveRewriter> translation_rewriter(const config::AppConfig& cfg) {
  const auto& key = cfg.cloud.kestavion_api_key;
  if (!key || utf::is_blank(*key)) return std::nullopt;
  auto created = kestavion_providers::MistralRewriter::create(kestavion_llm_mistral::proxy_base_url(), *key);
  if (!created) return std::nullopt;
  return kestavion_providers::ActiveRewriter::mistral(std::move(*created));
}

// Saves the hit counts of one dictation, each store once, on a thread of its own while the
// dictation thread writes the records. Each store is counted and saved under its write lock (and
// the file's path lock), as any other change of it.
class HitSaver {
 public:
  HitSaver(const kestavion_base::Locked<kestavion_dictionary::LocalJsonDictionary>& dictionary,
           const std::optional<kestavion_base::Locked<kestavion_snippets::LocalJsonSnippets>>& snippets,
           std::vector<kestavion_dictionary::Uuid> dictionary_hits, std::vector<kestavion_dictionary::Uuid> snippet_hits) {
    auto saves = std::make_shared<std::vector<std::function<void()>>>();
    if (!dictionary_hits.empty()) {
      saves->push_back([dictionary, hits = std::move(dictionary_hits)] {
        dictionary.write([&](kestavion_dictionary::LocalJsonDictionary& d) { d.record_hits(hits); });
      });
    }
    if (snippets && !snippet_hits.empty()) {
      saves->push_back([store = *snippets, hits = std::move(snippet_hits)] {
        store.write([&](kestavion_snippets::LocalJsonSnippets& s) { s.record_hits(hits); });
      });
    }
    if (saves->empty()) return;
    const auto run = [saves] {
      for (const auto& save : *saves) save();
    };
    try {
      thread_ = std::thread([run] {
        pthread_setname_np(pthread_self(), "kv-hit-save");
        run();
      });
    } catch (const std::system_error&) {
      run();  // no thread to be had: saved here instead
    }
  }
  ~HitSaver() { wait(); }
  HitSaver(const HitSaver&) = delete;
  HitSaver& operator=(const HitSaver&) = delete;

  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace

void Pipeline::process_transcript(Accepted a) {
  std::string text = std::move(a.text);
  // Counted after the injection, so that saving them keeps nothing from the window.
  std::vector<kestavion_dictionary::Uuid> dictionary_hits;
  std::vector<kestavion_dictionary::Uuid> snippet_hits;

  // Dictionary pass, with the entries fetched for the hint terms.
  if (!a.dictionary_entries.empty()) {
    auto outcome = kestavion_dictionary::apply_dictionary(text, a.dictionary_entries);
    if (!outcome) {
      klog::warn(kTarget, "dictionary apply failed - using raw transcript", {{"error", outcome.error().display()}});
    } else {
      if (!outcome->hits.empty()) {
        klog::info(kTarget, "dictionary applied",
                   {{"hits", outcome->hits.size()}, {"entries", a.dictionary_entries.size()},
                    {"before_len", text.size()}, {"after_len", outcome->text.size()}});
        klog::debug(kTarget, "dictionary applied text", {{"before", text}, {"after", outcome->text}});
        dictionary_hits = std::move(outcome->hits);
      }
      text = std::move(outcome->text);
    }
  }

  // Snippets pass.
  if (snippets_) {
    auto list = snippets_->read([](const kestavion_snippets::LocalJsonSnippets& s) { return s.pipeline_snippets(); });
    if (!list.empty()) {
      auto outcome = kestavion_snippets::apply_snippets(text, list);
      if (!outcome) {
        klog::warn(kTarget, "snippets apply failed - using current transcript", {{"error", outcome.error().display()}});
      } else {
        if (!outcome->hits.empty()) {
          klog::info(kTarget, "snippets applied",
                     {{"hits", outcome->hits.size()}, {"entries", list.size()}, {"before_len", text.size()},
                      {"after_len", outcome->text.size()}});
          klog::debug(kTarget, "snippets applied text", {{"before", text}, {"after", outcome->text}});
          snippet_hits = std::move(outcome->hits);
        }
        text = std::move(outcome->text);
      }
    }
  }
  const std::string pre_rewrite = text;

  // Rewrite step.
  const PersonaSnapshot persona = cells_.active_persona.read([](const ActivePersona& p) {
    return PersonaSnapshot{p.id, p.name, p.rewrite_enabled, p.output_mode,
                           kestavion_providers::RewriteSettings{p.system_prompt, p.user_template, p.rewrite_model,
                                                                p.temperature, p.max_tokens, p.few_shot}};
  });
  const config::AppConfig cfg = a.settings ? std::move(*a.settings) : config::load_config();
  const kestavion_inject::InjectMethod method = kestavion_inject::InjectMethod::parse(persona.output_mode);
  const bool translate = cfg.translate.enabled;
  kestavion_providers::RewriteSettings settings = persona.settings;
  std::string label = persona.name;
  if (translate) {
    settings = kestavion_providers::translation_rewrite_settings(cfg.translate.source, cfg.translate.target);
    label = kestavion_providers::translation_label(cfg.translate.source, cfg.translate.target);
    klog::info(kTarget, "translate-mode active", {{"source", cfg.translate.source}, {"target", cfg.translate.target}});
  }
  const bool rewrite_runs = translate || persona.rewrite_enabled;

  std::string rewritten = pre_rewrite;
  std::uint64_t rewrite_ms = 0;
  if (rewrite_runs) {
    const auto started = std::chrono::steady_clock::now();
    klog::info(kTarget, "running rewrite", {{"label", label}});
    set_state(PipelineState::Rewriting, "", a.trimmed_s);
    cells_.active_rewriter.read([&](const kestavion_providers::ActiveRewriter& active) {
      // Translation needs the chat model even while the persona itself does not rewrite: with a
      // stored key a chat rewriter is made for this request, so the text is not left untranslated.
      std::optional<kestavion_providers::ActiveRewriter> for_translation;
      if (translate && active.is_noop()) for_translation = translation_rewriter(cfg);
      const kestavion_providers::ActiveRewriter& rewriter = for_translation ? *for_translation : active;
      auto answer = rewriter.rewrite(settings, pre_rewrite);
      if (!answer) {
        klog::warn(kTarget, "rewrite failed - using raw transcript", {{"error", answer.error().display()}});
        return;
      }
      const std::string cleaned = clean_rewrite_output(*answer);
      rewritten = guard_rewrite_output(pre_rewrite, cleaned);
      klog::info(kTarget, "rewrite done",
                 {{"chars_raw", pre_rewrite.size()},
                  {"chars_rewritten", cleaned.size()},
                  {"chars_final", rewritten.size()},
                  {"stripped", cleaned.size() != answer->size()},
                  {"fell_back_to_raw", rewritten == utf::trim(pre_rewrite)}});
    });
    rewrite_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    if (rewrite_ms != 0) klog::info(kTarget, "rewrite latency", {{"rewrite_ms", rewrite_ms}});
  }

  // Injection into the window noted at the press.
  const std::string injected = finalize_for_injection(rewritten);
  set_state(PipelineState::Injecting, "", 0.0);
  const std::optional<kestavion_platform::win32::HWND> target = std::exchange(target_window_, std::nullopt);
  last_transcript_.set(injected);
  const auto done = kestavion_inject::inject_text(injected, method, target);
  HitSaver hit_save(cells_.dictionary, snippets_, std::move(dictionary_hits), std::move(snippet_hits));
  if (!done) {
    klog::error(kTarget, "inject failed", {{"error", done.error().display()}});
    hit_save.wait();
    set_state(PipelineState::Error, done.error().user_message(), a.trimmed_s);
    return;
  }
  klog::info(kTarget, "inject done", {{"chars", injected.size()}, {"mode", method.name()}, {"had_target", target.has_value()}});

  // Records.
  const config::AppConfig after = config::load_config();
  const std::size_t words_final = utf::count_words(injected);
  const std::size_t words_raw = utf::count_words(pre_rewrite);
  const std::size_t words = utf::is_blank(injected) ? words_raw : words_final;
  if (auto r = append_stats(StatsEntry{now_ms(), words, a.trimmed_s}); !r) {
    klog::warn(kTarget, "stats append failed", {{"error", r.error()}});
  }
  if (usage_reporter_) usage_reporter_->report(round_seconds(a.trimmed_s), after.stats.cloud_sync_enabled);
  if (after.history.enabled) {
    HistoryEntry entry{now_ms(), persona.id, persona.name, pre_rewrite,
                       (!persona.rewrite_enabled || rewritten == pre_rewrite) ? std::string() : injected, a.trimmed_s};
    if (auto r = append_history(entry); !r) {
      klog::warn(kTarget, "history append failed", {{"error", r.error()}});
    } else if (auto t = trim_history(after.history.max_entries); !t) {
      klog::warn(kTarget, "history trim failed", {{"error", t.error()}});
    }
  }
  auto [category, exe] = detected_context_.read([](const std::optional<kestavion_context::DetectedContext>& ctx) {
    if (!ctx) return std::pair<std::string, std::string>();
    return std::pair(std::string(kestavion_context::app_category_name(ctx->category)), ctx->exe.value_or(""));
  });
  DiagnosticsEntry diag;
  diag.ts = now_ms();
  diag.audio_ms_raw = ms_from_seconds(a.raw_s);
  diag.audio_ms_after_vad = ms_from_seconds(a.after_vad_s);
  diag.audio_ms_after_trim = ms_from_seconds(a.trimmed_s);
  diag.voxtral_ms = a.stt_ms;
  diag.rewrite_ms = rewrite_ms;
  diag.app_category = std::move(category);
  diag.app_exe = std::move(exe);
  diag.persona_id = persona.id;
  diag.context_bias_count = static_cast<std::uint16_t>(std::min<std::size_t>(a.context_bias_count, 65535));
  diag.words_raw = static_cast<std::uint32_t>(std::min<std::size_t>(words_raw, std::numeric_limits<std::uint32_t>::max()));
  diag.words_final = static_cast<std::uint32_t>(std::min<std::size_t>(words_final, std::numeric_limits<std::uint32_t>::max()));
  diag.rewrite_active = rewrite_runs && rewritten != pre_rewrite;
  if (auto r = append_diagnostics(diag); !r) klog::warn(kTarget, "diagnostics append failed", {{"error", r.error()}});

  hit_save.wait();  // idle means every file of the dictation is written
  set_state(PipelineState::Idle, "", 0.0);
  klog::info(kTarget, "================== DIKTAT ENDE  ==================");
}

void Pipeline::paste_last() {
  const std::string text = last_transcript_.get();
  if (text.empty()) {
    klog::info(kTarget, "paste-last hotkey: slot empty (kein vorheriges Diktat in dieser Session)");
    return;
  }
  const auto method = cells_.active_persona.read(
      [](const ActivePersona& p) { return kestavion_inject::InjectMethod::parse(p.output_mode); });
  klog::info(kTarget, "paste-last hotkey firing", {{"chars", text.size()}});
  if (auto r = kestavion_inject::inject_text(text, method, std::nullopt); !r) {
    klog::warn(kTarget, "paste-last inject failed", {{"error", r.error().display()}});
    // Shown as a dictation's failure is, unless a recording runs (its state stays).
    const PipelineState s = state();
    if (s == PipelineState::Idle || s == PipelineState::Error) set_state(PipelineState::Error, r.error().user_message(), 0.0);
  }
}

}  // namespace kestavion_core
