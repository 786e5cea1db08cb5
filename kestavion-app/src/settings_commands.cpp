// The settings sections that are not key bindings, the translation languages and the microphones.
#include "commands_internal.hpp"
#include "kestavion_audio/devices.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_base/utf.hpp"
#include "kestavion_core/records.hpp"
#include "kestavion_persona/builtins.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace kestavion_app::commands {

namespace klog = kestavion_base::log;
namespace config = kestavion_core::config;

namespace {

// The code is what the config stores and the checks compare; the label is the German text for
// display.
struct TranslateLanguage {
  const char* code;
  const char* label;
};

// "auto" has to stay first, because check_languages forms the target list by dropping the first
// entry. The order here is also the order of the list_translate_languages reply.
constexpr std::array<TranslateLanguage, 20> kLanguages{{
    {"auto", "Automatisch erkennen"}, {"de", "Deutsch"},      {"en", "Englisch"},     {"fr", "Französisch"},
    {"es", "Spanisch"},               {"it", "Italienisch"},  {"nl", "Niederländisch"}, {"pl", "Polnisch"},
    {"ru", "Russisch"},               {"tr", "Türkisch"},     {"pt", "Portugiesisch"}, {"cs", "Tschechisch"},
    {"sv", "Schwedisch"},             {"da", "Dänisch"},      {"fi", "Finnisch"},     {"no", "Norwegisch"},
    {"uk", "Ukrainisch"},             {"ro", "Rumänisch"},    {"hu", "Ungarisch"},    {"el", "Griechisch"},
}};

// ["a", "b", ...]: the allowed values in the refusal texts.
template <class Range>
std::string quoted_list(const Range& values) {
  std::string out = "[";
  for (const auto& v : values) {
    // The opening bracket already counts as one character, so a longer string means a value has
    // been written and a comma is due. An empty range gives [].
    if (out.size() > 1) out += ", ";
    out += fmt::format("\"{}\"", v);
  }
  return out + "]";
}

// One reply shape for the getter and both setters, so a caller can treat their results alike.
ordered_json history_json(const config::HistoryConfig& h) {
  ordered_json j = ordered_json::object();
  j["enabled"] = h.enabled;
  j["max_entries"] = h.max_entries;
  return j;
}

// The member is default_ because default is a C++ keyword; the JSON key has no underscore.
ordered_json app_styles_json(const config::AppStylesConfig& s) {
  ordered_json j = ordered_json::object();
  j["auto_detect"] = s.auto_detect;
  j["email"] = s.email;
  j["social_media"] = s.social_media;
  j["code"] = s.code;
  j["editor"] = s.editor;
  j["browser"] = s.browser;
  j["default"] = s.default_;
  return j;
}

ordered_json translate_json(const config::TranslateConfig& t) {
  ordered_json j = ordered_json::object();
  j["enabled"] = t.enabled;
  j["source"] = t.source;
  j["target"] = t.target;
  return j;
}

// Returns the refusal text for the first field with an unknown style id, or nullopt when all six
// are allowed. The caller must run this before saving.
std::optional<std::string> check_style_ids(const config::AppStylesConfig& s) {
  const auto& allowed = kestavion_persona::BUILTIN_STYLE_IDS;
  // The pointers refer into s, so no string is copied and the table must not outlive the argument.
  const std::pair<const char*, const std::string*> fields[] = {
      {"email", &s.email},   {"social_media", &s.social_media}, {"code", &s.code},
      {"editor", &s.editor}, {"browser", &s.browser},           {"default", &s.default_}};
  for (const auto& [name, value] : fields) {
    if (std::ranges::find(allowed, *value) == allowed.end()) {
      return fmt::format("Ungueltige Style-ID „{}\" fuer Feld „{}\". Erlaubt: {}", *value, name, quoted_list(allowed));
    }
  }
  return std::nullopt;
}

// Returns a refusal text, or nullopt when the pair is acceptable. The enabled flag is not
// consulted, so a disabled translation still needs a valid pair.
std::optional<std::string> check_languages(const config::TranslateConfig& t) {
  std::vector<std::string_view> sources;
  for (const auto& l : kLanguages) sources.emplace_back(l.code);
  // Leaves out "auto": the source may be detected, but the target has to be a definite language.
  // The 20 sources give 19 targets.
  const std::vector<std::string_view> targets(sources.begin() + 1, sources.end());
  if (std::ranges::find(sources, t.source) == sources.end()) {
    return fmt::format("Ungueltige Quellsprache '{}'. Erlaubt: {}", t.source, quoted_list(sources));
  }
  if (std::ranges::find(targets, t.target) == targets.end()) {
    return fmt::format("Ungueltige Zielsprache '{}'. Erlaubt: {}", t.target, quoted_list(targets));
  }
  // "de" to "de" passes both list checks and is refused here. "auto" to "de" is accepted, and
  // "auto" as a target was already refused above.
  if (t.source == t.target) return std::string("Quell- und Zielsprache duerfen nicht identisch sein.");
  return std::nullopt;
}

}  // namespace

CommandResult get_history_config(const AppState&, const CommandArgs&) {
  return history_json(config::load_config().history);
}

CommandResult set_history_enabled(const AppState&, const CommandArgs& args) {
  const bool enabled = args.get<bool>("enabled");
  // The callback changes this one field of the config that update_config hands it, and the reply
  // is built from the saved result rather than from the argument.
  auto saved = config::update_config([&](config::AppConfig& c) { c.history.enabled = enabled; });
  if (!saved) return std::unexpected(saved.error());
  klog::info(kTarget, "history toggle persisted", {{"enabled", enabled}});
  return history_json(saved->history);
}

CommandResult set_history_max_entries(const AppState&, const CommandArgs& args) {
  // Small limits are raised to 10 instead of refused: 3 is stored as 10, while 50 stays 50. The
  // raised value is also the one used for trimming, so the reply can differ from the request.
  const std::uint32_t max = std::max<std::uint32_t>(args.get<std::uint32_t>("maxEntries"), 10);
  auto saved = config::update_config([&](config::AppConfig& c) { c.history.max_entries = max; });
  if (!saved) return std::unexpected(saved.error());
  // Runs only after the new limit is saved. A failed trim is logged and the command still
  // succeeds, because the setting itself is already persisted.
  if (auto trimmed = kestavion_core::trim_history(max); !trimmed) {
    klog::warn(kTarget, "history trim after max-change failed", {{"error", trimmed.error()}});
  }
  klog::info(kTarget, "history max-entries persisted", {{"max", max}});
  return history_json(saved->history);
}

CommandResult get_app_styles(const AppState&, const CommandArgs&) {
  return app_styles_json(config::load_config().app_styles);
}

CommandResult set_app_styles(const AppState&, const CommandArgs& args) {
  const auto& styles = args.get<config::AppStylesConfig>("styles");
  // Checked before update_config, so a refused id leaves the stored section as it was. When
  // accepted, the section is replaced as a whole, auto_detect included.
  if (auto refused = check_style_ids(styles)) return std::unexpected(*refused);
  auto saved = config::update_config([&](config::AppConfig& c) { c.app_styles = styles; });
  if (!saved) return std::unexpected(saved.error());
  const auto& s = saved->app_styles;
  klog::info(kTarget, "app_styles persisted",
             {{"auto_detect", s.auto_detect}, {"email", s.email}, {"social_media", s.social_media},
              {"editor", s.editor}, {"default", s.default_}});
  return app_styles_json(s);
}

// Touches only the flag, so the style ids need no check here. The reply is the full section, as
// from set_app_styles.
CommandResult set_auto_detect(const AppState&, const CommandArgs& args) {
  const bool enabled = args.get<bool>("enabled");
  auto saved = config::update_config([&](config::AppConfig& c) { c.app_styles.auto_detect = enabled; });
  if (!saved) return std::unexpected(saved.error());
  klog::info(kTarget, "auto_detect toggled", {{"enabled", enabled}});
  return app_styles_json(saved->app_styles);
}

CommandResult get_onboarding_complete(const AppState&, const CommandArgs&) {
  return config::load_config().onboarding_complete;
}

CommandResult set_onboarding_complete(const AppState&, const CommandArgs& args) {
  const bool complete = args.get<bool>("complete");
  auto saved = config::update_config([&](config::AppConfig& c) { c.onboarding_complete = complete; });
  if (!saved) return std::unexpected(saved.error());
  klog::info(kTarget, "onboarding_complete persisted", {{"complete", complete}});
  return nullptr;
}

CommandResult get_translate_config(const AppState&, const CommandArgs&) {
  return translate_json(config::load_config().translate);
}

CommandResult set_translate_config(const AppState&, const CommandArgs& args) {
  const auto& translate = args.get<config::TranslateConfig>("translate");
  // Both languages are validated together before saving, since the pair can be wrong even when
  // each code is known.
  if (auto refused = check_languages(translate)) return std::unexpected(*refused);
  auto saved = config::update_config([&](config::AppConfig& c) { c.translate = translate; });
  if (!saved) return std::unexpected(saved.error());
  const auto& t = saved->translate;
  klog::info(kTarget, "translate config persisted", {{"enabled", t.enabled}, {"source", t.source}, {"target", t.target}});
  return translate_json(t);
}

CommandResult list_translate_languages(const AppState&, const CommandArgs&) {
  ordered_json list = ordered_json::array();
  for (const auto& l : kLanguages) {
    ordered_json j = ordered_json::object();
    j["code"] = l.code;
    j["label"] = l.label;
    // Mirrors the target rule in check_languages, so a caller can leave out targets that would be
    // refused. The string_view makes this a comparison of text; two const char pointers would
    // compare addresses.
    j["can_target"] = std::string_view(l.code) != "auto";
    list.push_back(std::move(j));
  }
  return list;
}

CommandResult get_usage_cloud_sync(const AppState&, const CommandArgs&) {
  return config::load_config().stats.cloud_sync_enabled;
}

CommandResult set_usage_cloud_sync(const AppState&, const CommandArgs& args) {
  const bool enabled = args.get<bool>("enabled");
  auto saved = config::update_config([&](config::AppConfig& c) { c.stats.cloud_sync_enabled = enabled; });
  if (!saved) return std::unexpected(saved.error());
  klog::info(kTarget, "usage cloud-sync flag updated", {{"cloud_sync", enabled}});
  return nullptr;
}

CommandResult set_typing_wpm(const AppState&, const CommandArgs& args) {
  const std::uint32_t wpm = args.get<std::uint32_t>("wpm");
  // Zero is refused with an error, not raised to a minimum as the history limit is.
  if (wpm == 0) return std::unexpected(std::string("typing_wpm muss > 0 sein"));
  auto saved = config::update_config([&](config::AppConfig& c) { c.stats.typing_wpm = wpm; });
  if (!saved) return std::unexpected(saved.error());
  klog::info(kTarget, "typing baseline persisted", {{"wpm", wpm}});
  return nullptr;
}

CommandResult get_selected_mic(const AppState&, const CommandArgs&) {
  const auto mic = config::load_config().audio.selected_mic;
  // Without a stored choice the reply is null. Both branches are spelled as ordered_json because
  // the conditional operator needs a common type.
  return mic ? ordered_json(*mic) : ordered_json(nullptr);
}

CommandResult set_selected_mic(const AppState&, const CommandArgs& args) {
  std::optional<std::string> selected;
  // A missing or blank name leaves the choice empty, which clears the stored microphone. Otherwise
  // the outer blanks are dropped: " USB Mic " is stored as "USB Mic".
  if (const auto name = args.opt<std::string>("name"); name && !kestavion_base::utf::is_blank(*name)) {
    selected = std::string(kestavion_base::utf::trim(*name));
  }
  auto saved = config::update_config([&](config::AppConfig& c) { c.audio.selected_mic = selected; });
  if (!saved) return std::unexpected(saved.error());
  // "(default)" appears only in the log line; the config holds an empty value.
  klog::info(kTarget, "microphone preference persisted", {{"selected", selected.value_or("(default)")}});
  return nullptr;
}

CommandResult list_microphones(const AppState&, const CommandArgs&) {
  auto devices = kestavion_audio::list_input_devices();
  // Only a failed enumeration is an error. A machine without input devices gets an empty array.
  if (!devices) return std::unexpected(fmt::format("Enumeration fehlgeschlagen: {}", devices.error()));
  ordered_json list = ordered_json::array();
  for (const auto& d : *devices) {
    ordered_json j = ordered_json::object();
    j["name"] = d.name;
    j["is_default"] = d.is_default;
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace kestavion_app::commands
