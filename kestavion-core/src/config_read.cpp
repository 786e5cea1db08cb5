// Reading "config.toml" text into an AppConfig.
#include "kestavion_base/utf.hpp"
#include "kestavion_base/toml_limits.hpp"
#include "kestavion_core/config_toml.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstdint>
#include <limits>

namespace kestavion_core::config {
namespace {

// A failed read carries a message that starts with the `what` it was given. Nested readers are
// given only their own key, so a bad entry reads "max_entries: -1 is out of range" without naming
// the table around it.
template <class T>
using Read = std::expected<T, std::string>;

// Leaves the enclosing function with the error of `expr`, which is evaluated once. A successful
// result is dropped, so this suits `member`, which returns no value. std::unexpected lets a
// Read<void> error leave a function that returns any other Read<T>.
#define KV_TRY(expr)                                  \
  do {                                                \
    if (auto kv_r_ = (expr); !kv_r_)                  \
      return std::unexpected(std::move(kv_r_.error())); \
  } while (0)

// The members of a record, by name when it is written as a table (standard, inline or dotted),
// by position when it is written as an array of its values in declaration order.
class Members {
 public:
  // Exactly one of the two pointers is set on success, and `get` relies on that to choose between
  // name and position. Both point into the parsed tree, so the tree must outlive the Members
  // object.
  static Read<Members> of(const toml::node& node, std::string_view what) {
    if (const auto* t = node.as_table()) return Members(t, nullptr);
    if (const auto* a = node.as_array()) return Members(nullptr, a);
    return std::unexpected(fmt::format("{}: expected a table", what));
  }
  // The root of a TOML document is a table, so this path cannot fail and lookups through it go by
  // name.
  explicit Members(const toml::table& root) : table_(&root) {}

  // A short array and an absent key both come back as null, which `member` takes as "keep the
  // default". With `history = [true]`, index 0 sets `enabled` and index 1 is past the end, so
  // `max_entries` keeps its default. Extra array values and unknown keys are not looked at and
  // raise no error.
  const toml::node* get(std::string_view key, std::size_t index) const {
    if (table_) return table_->get(key);
    return index < array_->size() ? array_->get(index) : nullptr;
  }

 private:
  Members(const toml::table* t, const toml::array* a) : table_(t), array_(a) {}
  const toml::table* table_ = nullptr;
  const toml::array* array_ = nullptr;
};

Read<bool> read_bool(const toml::node& n, std::string_view what) {
  if (const auto* v = n.as_boolean()) return v->get();
  return std::unexpected(fmt::format("{}: expected a boolean", what));
}

Read<std::uint32_t> read_u32(const toml::node& n, std::string_view what) {
  const auto* v = n.as_integer();
  if (!v) return std::unexpected(fmt::format("{}: expected a whole number", what));
  const std::int64_t x = v->get();
  // TOML integers are signed 64-bit, so the range is tested before the cast. Without this test
  // 4294967296 would wrap to 0 and -1 would become 4294967295.
  if (x < 0 || x > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(fmt::format("{}: {} is out of range", what, x));
  }
  return static_cast<std::uint32_t>(x);
}

Read<std::string> read_string(const toml::node& n, std::string_view what) {
  if (const auto* v = n.as_string()) return v->get();
  return std::unexpected(fmt::format("{}: expected a string", what));
}

// One item of another type fails the whole list, so no partial list gets out. An empty list is
// accepted.
Read<std::vector<std::string>> read_string_list(const toml::node& n, std::string_view what) {
  const auto* a = n.as_array();
  if (!a) return std::unexpected(fmt::format("{}: expected a list", what));
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const auto& item : *a) {
    const auto* s = item.as_string();
    if (!s) return std::unexpected(fmt::format("{}: expected a list of strings", what));
    out.push_back(s->get());
  }
  return out;
}

// Reads an optional member into `out`; a missing member leaves the default there.
template <class T, class Reader>
Read<void> member(const Members& m, std::string_view key, std::size_t index, T& out, Reader read) {
  // A member that is present but wrong is an error and does not fall back to the default. `out` is
  // assigned only after the read succeeds, and the plain assignment also lets an optional such as
  // `hotkey` take the value its reader returns.
  if (const toml::node* n = m.get(key, index)) {
    auto v = read(*n, key);
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
  }
  return {};
}

Read<HotkeyConfig> read_binding(const toml::node& n, std::string_view what) {
  auto m = Members::of(n, what);
  if (!m) return std::unexpected(std::move(m.error()));
  // `member` would pass over an absent value in silence, so both are looked up first to make them
  // mandatory. `cancel = [["ctrl"]]` has index 0 but no index 1 and gives "cancel: missing key".
  // An empty modifiers list counts as present.
  const toml::node* modifiers = m->get("modifiers", 0);
  const toml::node* key = m->get("key", 1);
  if (!modifiers) return std::unexpected(fmt::format("{}: missing modifiers", what));
  if (!key) return std::unexpected(fmt::format("{}: missing key", what));
  HotkeyConfig out;
  KV_TRY(member(*m, "modifiers", 0, out.modifiers, read_string_list));
  KV_TRY(member(*m, "key", 1, out.key, read_string));
  return out;
}

Read<HotkeyBindings> read_bindings(const toml::node& n, std::string_view what) {
  auto m = Members::of(n, what);
  if (!m) return std::unexpected(std::move(m.error()));
  HotkeyBindings out;
  // The numbers are part of the file format for records written as arrays: moving one would bind
  // existing entries to another action. They have to follow the declaration order of the struct.
  // An action that is absent keeps the binding HotkeyBindings starts with.
  KV_TRY(member(*m, "dictation", 0, out.dictation, read_binding));
  KV_TRY(member(*m, "dictation_toggle", 1, out.dictation_toggle, read_binding));
  KV_TRY(member(*m, "cancel", 2, out.cancel, read_binding));
  KV_TRY(member(*m, "persona_slot_1", 3, out.persona_slot_1, read_binding));
  KV_TRY(member(*m, "persona_slot_2", 4, out.persona_slot_2, read_binding));
  KV_TRY(member(*m, "persona_slot_3", 5, out.persona_slot_3, read_binding));
  KV_TRY(member(*m, "persona_slot_4", 6, out.persona_slot_4, read_binding));
  KV_TRY(member(*m, "paste_last_transcript", 7, out.paste_last_transcript, read_binding));
  return out;
}

Read<HistoryConfig> read_history(const toml::node& n, std::string_view what) {
  auto m = Members::of(n, what);
  if (!m) return std::unexpected(std::move(m.error()));
  HistoryConfig out;
  KV_TRY(member(*m, "enabled", 0, out.enabled, read_bool));
  KV_TRY(member(*m, "max_entries", 1, out.max_entries, read_u32));
  return out;
}

Read<CloudConfig> read_cloud(const toml::node& n, std::string_view what) {
  auto m = Members::of(n, what);
  if (!m) return std::unexpected(std::move(m.error()));
  CloudConfig out;
  // The writer leaves this key out, so a file that holds one still loads, but writing the record
  // back drops it. Its position 0 must stay taken, or array-style records would shift by one.
  KV_TRY(member(*m, "kestavion_api_key", 0, out.kestavion_api_key, read_string));
  KV_TRY(member(*m, "persona_source", 1, out.persona_source, read_string));
  KV_TRY(member(*m, "persona_channel", 2, out.persona_channel, read_string));
  return out;
}

Read<StatsConfig> read_stats(const toml::node& n, std::string_view what) {
  auto m = Members::of(n, what);
  if (!m) return std::unexpected(std::move(m.error()));
  StatsConfig out;
  KV_TRY(member(*m, "typing_wpm", 0, out.typing_wpm, read_u32));
  KV_TRY(member(*m, "cloud_sync_enabled", 1, out.cloud_sync_enabled, read_bool));
  return out;
}

Read<AudioConfig> read_audio(const toml::node& n, std::string_view what) {
  auto m = Members::of(n, what);
  if (!m) return std::unexpected(std::move(m.error()));
  AudioConfig out;
  KV_TRY(member(*m, "selected_mic", 0, out.selected_mic, read_string));
  return out;
}

Read<AppStylesConfig> read_app_styles(const toml::node& n, std::string_view what) {
  auto m = Members::of(n, what);
  if (!m) return std::unexpected(std::move(m.error()));
  AppStylesConfig out;
  KV_TRY(member(*m, "auto_detect", 0, out.auto_detect, read_bool));
  KV_TRY(member(*m, "email", 1, out.email, read_string));
  KV_TRY(member(*m, "social_media", 2, out.social_media, read_string));
  KV_TRY(member(*m, "code", 3, out.code, read_string));
  KV_TRY(member(*m, "editor", 4, out.editor, read_string));
  KV_TRY(member(*m, "browser", 5, out.browser, read_string));
  // `default` is a C++ keyword, hence the underscore in the field; the key in the file has none.
  KV_TRY(member(*m, "default", 6, out.default_, read_string));
  return out;
}

Read<TranslateConfig> read_translate(const toml::node& n, std::string_view what) {
  auto m = Members::of(n, what);
  if (!m) return std::unexpected(std::move(m.error()));
  TranslateConfig out;
  KV_TRY(member(*m, "enabled", 0, out.enabled, read_bool));
  KV_TRY(member(*m, "source", 1, out.source, read_string));
  KV_TRY(member(*m, "target", 2, out.target, read_string));
  return out;
}

Read<AppConfig> read_app_config(const toml::table& root) {
  const Members m(root);
  AppConfig out;
  // The index is 0 throughout because the root is looked up by name and the index goes unused.
  // `hotkeys` and `hotkey` are separate keys with separate fields, so a file may hold both and
  // neither replaces the other.
  KV_TRY(member(m, "hotkeys", 0, out.hotkeys, read_bindings));
  KV_TRY(member(m, "hotkey", 0, out.hotkey, read_binding));
  KV_TRY(member(m, "history", 0, out.history, read_history));
  KV_TRY(member(m, "cloud", 0, out.cloud, read_cloud));
  KV_TRY(member(m, "stats", 0, out.stats, read_stats));
  KV_TRY(member(m, "audio", 0, out.audio, read_audio));
  KV_TRY(member(m, "app_styles", 0, out.app_styles, read_app_styles));
  KV_TRY(member(m, "translate", 0, out.translate, read_translate));
  KV_TRY(member(m, "onboarding_complete", 0, out.onboarding_complete, read_bool));
  return out;
}

}  // namespace

std::expected<AppConfig, std::string> parse_config_toml(std::string_view text) {
  // The cheap size test comes first so that the two scans below run on text of limited length. All
  // three tests precede the parse, which therefore sees only text bounded in size and nesting.
  if (text.size() > kMaxConfigFileBytes) return std::unexpected(std::string("file too large"));
  if (!kestavion_base::utf::is_valid_utf8(text)) return std::unexpected(std::string("not valid UTF-8"));
  if (!kestavion_base::toml_limits::nesting_is_bounded(text)) return std::unexpected(std::string("nested too deeply"));
  try {
    // `root` owns the nodes that the readers point into, so it must live until read_app_config
    // returns. The strings are copied out, so the result does not depend on it afterwards.
    const toml::table root = toml::parse(text);
    return read_app_config(root);
  } catch (const toml::parse_error& e) {
    // parse_error derives from std::exception, so this handler has to stand before the general
    // one. The description holds the message without the position in the text.
    return std::unexpected(std::string(e.description()));
  } catch (const std::exception& e) {
    // Turns other exceptions, such as a failed allocation, into the same kind of error, so callers
    // have one way to check for failure.
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace kestavion_core::config
