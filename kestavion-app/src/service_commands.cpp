// The speech-to-text client, the account key, the unlock state and the pipeline's cancel request.
#include "commands_internal.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_base/utf.hpp"

#include <utility>

namespace kestavion_app::commands {

namespace klog = kestavion_base::log;
namespace config = kestavion_core::config;

CommandResult voxtral_status(const AppState& state, const CommandArgs&) {
  const bool ready = state.stt_provider.read([](const auto& p) { return p.has_value(); });
  ordered_json j = ordered_json::object();
  j["ready"] = ready;
  j["model"] = kestavion_llm_mistral::VOXTRAL_MODEL;
  return j;
}

CommandResult refresh_voxtral(const AppState& state, const CommandArgs&) {
  std::optional<kestavion_llm_mistral::VoxtralProvider> client;
  const auto key = config::load_config().cloud.kestavion_api_key;
  if (key && !kestavion_base::utf::is_blank(*key)) {
    // Built before the cell is locked: the pipeline may be reading it.
    auto built = state.services.make_stt_client(*key);
    if (built) {
      klog::info(kTarget, "voxtral re-initialized after login");
      client = std::move(*built);
    } else {
      klog::warn(kTarget, "voxtral init failed after login", {{"error", built.error().display()}});
    }
  }
  state.stt_provider.set(std::move(client));
  return nullptr;
}

CommandResult get_kestavion_api_key(const AppState&, const CommandArgs&) {
  const auto key = config::load_config().cloud.kestavion_api_key;
  return key ? ordered_json(*key) : ordered_json(nullptr);
}

CommandResult set_kestavion_api_key(const AppState& state, const CommandArgs& args) {
  std::optional<std::string> key;
  if (const auto trimmed = kestavion_base::utf::trim(args.get<std::string>("key")); !trimmed.empty()) {
    key = std::string(trimmed);
  }
  std::optional<std::string> previous;
  auto saved = config::update_config([&](config::AppConfig& c) {
    previous = std::exchange(c.cloud.kestavion_api_key, key);
  });
  if (!saved) return std::unexpected(saved.error());
  state.usage_reporter->set_api_key(key);
  // Sign-out or another account: nothing may go on syncing with the old account's sessions or key.
  if (previous != key) end_sync_sessions(state);
  // Signing out ends the use of the old account's key at once; a new key takes effect through
  // refresh_voxtral, which the pages call after a login.
  if (!key) state.stt_provider.set(std::nullopt);
  klog::info(kTarget, "kestavion api key persisted", {{"has_kestavion_key", key.has_value()}});
  return nullptr;
}

CommandResult cancel_pipeline(const AppState&, const CommandArgs&) {
  klog::info(kTarget, "cancel_pipeline requested (not yet wired)");
  return nullptr;
}

CommandResult account_is_unlocked(const AppState& state, const CommandArgs&) {
  return state.unlocked_private_key->has_key();
}

}  // namespace kestavion_app::commands
