// app_info and the key-binding commands.
#include "commands_internal.hpp"
#include "kestavion_app/startup_hotkey.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_core/hotkey_binding.hpp"
#include "kestavion_llm_mistral/proxy.hpp"

#include <fmt/format.h>

namespace kestavion_app::commands {

namespace klog = kestavion_base::log;
namespace config = kestavion_core::config;

namespace {

// get_hotkey and each entry of get_hotkeys share this form. A removed hotkey shows up with an
// empty key, not as null.
ordered_json binding_json(const HotkeyConfig& binding) {
  ordered_json j = ordered_json::object();
  j["modifiers"] = binding.modifiers;
  j["key"] = binding.key;
  return j;
}

// The binding stored under an action name (exact), or null for an unknown action.
HotkeyConfig* binding_for(config::HotkeyBindings& b, std::string_view action) {
  // The result points into the bindings passed in and is valid only as long as they are. A new
  // action needs a line here and a name in the list of get_hotkeys.
  if (action == "dictation") return &b.dictation;
  if (action == "dictation_toggle") return &b.dictation_toggle;
  if (action == "cancel") return &b.cancel;
  if (action == "persona_slot_1") return &b.persona_slot_1;
  if (action == "persona_slot_2") return &b.persona_slot_2;
  if (action == "persona_slot_3") return &b.persona_slot_3;
  if (action == "persona_slot_4") return &b.persona_slot_4;
  if (action == "paste_last_transcript") return &b.paste_last_transcript;
  return nullptr;
}

// Puts the caller's sentence before the error's own text. The unexpected it returns converts to
// the result type of both make_live and clear_press_hotkey.
std::unexpected<std::string> framed(std::string_view frame, const HotkeyError& error) {
  return std::unexpected(fmt::format("{}{}", frame, error.display()));
}

// Stores the binding under the action; the legacy single binding stays absent.
std::expected<void, std::string> store_binding(std::string_view action, const HotkeyConfig& binding) {
  // The change is made on the config that update_config passes in. An unknown action leaves the
  // lambda with an error before any field is touched.
  auto saved = config::update_config([&](config::AppConfig& c) -> std::expected<void, std::string> {
    HotkeyConfig* slot = binding_for(c.hotkeys, action);
    if (!slot) return std::unexpected(fmt::format("Unbekannte Hotkey-Aktion: '{}'.", action));
    *slot = binding;
    c.hotkey.reset();
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  return {};
}

// Makes a binding live where a hotkey thread exists for the action; other actions only store.
std::expected<void, std::string> make_live(const AppState& state, std::string_view action, const HotkeyConfig& binding) {
  // cancel and the four persona slots match no branch and succeed without a live change. An
  // unknown action also passes here and is turned down later by store_binding.
  if (action == "dictation_toggle") {
    if (auto r = state.toggle_hotkey->set_binding(binding); !r) {
      return framed("Toggle-Hotkey konnte nicht registriert werden: ", r.error());
    }
  } else if (action == "paste_last_transcript") {
    if (auto r = state.paste_last_hotkey->set_binding(binding); !r) {
      return framed("Paste-Last-Hotkey konnte nicht registriert werden: ", r.error());
    }
  } else if (action == "dictation") {
    if (auto r = state.hotkey_runtime->register_binding(binding); !r) {
      return framed("Hotkey konnte nicht registriert werden: ", r.error());
    }
  }
  return {};
}

// Removes the toggle or paste-last hotkey (a binding without key); true when the action is one of
// the two.
std::optional<std::expected<void, std::string>> clear_press_hotkey(const AppState& state, std::string_view action) {
  // The result has three states: empty when the action is not handled here, a success, or an error
  // inside the optional. An empty key for "cancel" gives the empty state, so set_hotkey_binding
  // goes on to validate it.
  if (action == "dictation_toggle") {
    if (auto r = state.toggle_hotkey->set_binding(std::nullopt); !r) {
      return framed("Toggle-Hotkey konnte nicht entfernt werden: ", r.error());
    }
    // The type must be spelled out: a plain pair of braces would return an empty optional, which
    // means that the action was not handled.
    return std::expected<void, std::string>{};
  }
  if (action == "paste_last_transcript") {
    if (auto r = state.paste_last_hotkey->set_binding(std::nullopt); !r) {
      return framed("Paste-Last-Hotkey konnte nicht entfernt werden: ", r.error());
    }
    return std::expected<void, std::string>{};
  }
  return std::nullopt;
}

}  // namespace

// The hotkey text comes from the stored config, while the registration state and warning come from
// one snapshot and so belong to the same moment.
CommandResult app_info(const AppState& state, const CommandArgs&) {
  const auto cfg = config::load_config();
  const auto status = state.hotkey_status->snapshot();
  ordered_json j = ordered_json::object();
  j["version"] = kestavion_llm_mistral::APP_VERSION;
  j["hotkey"] = format_binding(cfg.hotkeys.dictation);
  j["hotkey_registered"] = status.registered;
  j["hotkey_warning"] = status.warning ? ordered_json(*status.warning) : ordered_json(nullptr);
  j["stt_model"] = "Voxtral Mini (Mistral Cloud)";
  return j;
}

CommandResult get_hotkey(const AppState&, const CommandArgs&) {
  return binding_json(config::load_config().hotkeys.dictation);
}

// The config is a local copy that is not const because binding_for returns a pointer for writing;
// nothing is saved here.
CommandResult get_hotkeys(const AppState&, const CommandArgs&) {
  auto cfg = config::load_config();
  ordered_json j = ordered_json::object();
  for (const char* action : {"dictation", "dictation_toggle", "cancel", "persona_slot_1", "persona_slot_2",
                             "persona_slot_3", "persona_slot_4", "paste_last_transcript"}) {
    // The pointer is used without a check because all eight names in the list are known to
    // binding_for.
    j[action] = binding_json(*binding_for(cfg.hotkeys, action));
  }
  return j;
}

// The order is validate, register, store. A binding that cannot be registered therefore never
// reaches the config, and the status is reset only after all three steps have succeeded.
CommandResult set_hotkey(const AppState& state, const CommandArgs& args) {
  const HotkeyConfig binding{args.get<std::vector<std::string>>("modifiers"), args.get<std::string>("key")};
  if (auto valid = config::validate_hotkey_binding(binding.modifiers, binding.key); !valid) {
    return std::unexpected(valid.error());
  }
  if (auto live = make_live(state, "dictation", binding); !live) return std::unexpected(live.error());
  if (auto stored = store_binding("dictation", binding); !stored) return std::unexpected(stored.error());
  state.hotkey_status->set(std::nullopt);
  klog::info(kTarget, "diktat-hotkey updated and persisted");
  return nullptr;
}

CommandResult set_hotkey_binding(const AppState& state, const CommandArgs& args) {
  const auto& request = args.get<SetHotkeyBindingRequest>("request");
  const HotkeyConfig binding{request.modifiers, request.key};
  const auto& action = request.action;

  // Stays empty unless the key is empty and the action is one of the two that can be removed. For
  // "dictation_toggle" with an empty key it holds the outcome of the removal, and validation and
  // registration are skipped. For "dictation" with an empty key it stays empty, and the request
  // takes the normal path through validation.
  std::optional<std::expected<void, std::string>> cleared;
  if (binding.key.empty()) cleared = clear_press_hotkey(state, action);
  if (cleared) {
    if (!*cleared) return std::unexpected(cleared->error());
  } else {
    if (auto valid = config::validate_hotkey_binding(binding.modifiers, binding.key); !valid) {
      return std::unexpected(valid.error());
    }
    if (auto live = make_live(state, action, binding); !live) return std::unexpected(live.error());
  }
  // Both paths meet here, so a removed hotkey is stored too, with its empty key. This is also
  // where an unknown action with a valid binding fails.
  if (auto stored = store_binding(action, binding); !stored) return std::unexpected(stored.error());
  // app_info reports this status next to the dictation binding, so changes to other actions leave
  // it alone.
  if (action == "dictation") state.hotkey_status->set(std::nullopt);
  klog::info(kTarget, "hotkey binding updated and persisted", {{"action", action}});
  return nullptr;
}

}  // namespace kestavion_app::commands
