// Our own writer for "config.toml": a fixed layout, so the same record always gives the same text.
#include "kestavion_base/utf.hpp"
#include "kestavion_core/config_toml.hpp"

#include <fmt/format.h>

namespace kestavion_core::config {
namespace {

// OneLineTriple occurs only together with a literal string; basic strings use the other two.
enum class Style { OneLine, OneLineTriple, MultiLine };

// `literal` selects single quotes without escapes; otherwise double quotes with escapes are used.
struct StringForm {
  Style style;
  bool literal;
};

// Literal (single-quoted) strings read better for texts with backslashes such as Windows paths,
// but cannot hold control characters (other than tab and line break), a run of three single
// quotes, or a single quote at the very end; those stay basic strings with escapes.
StringForm choose_form(std::string_view s) {
  bool line_break = false;
  bool has_backslash = false;
  bool literal_possible = true;
  // `quotes` is the length of the current run of single quotes and `max_quotes` the longest run
  // that has ended.
  std::size_t quotes = 0;
  std::size_t max_quotes = 0;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Once a literal is ruled out, the only open question is whether the basic string spans lines,
    // so the rest of the text is searched for line breaks alone.
    if (!literal_possible) {
      if (c == '\n') line_break = true;
      continue;
    }
    if (c == '\'') {
      if (++quotes >= 3) literal_possible = false;
    } else {
      max_quotes = std::max(max_quotes, quotes);
      quotes = 0;
    }
    if (c == '\t') {
    } else if (c == '\\') {
      has_backslash = true;
    } else if (c == '\n') {
      line_break = true;
    } else if (c <= 0x1f || c == 0x7f) {
      literal_possible = false;
    }
  }
  // A quote at the end would run into the closing delimiter and be read as part of it.
  if (!s.empty() && s.back() == '\'') literal_possible = false;
  // Without a backslash the text stays basic even if it holds double quotes: `say "hi"` is written
  // as `"say \"hi\""`.
  if (!has_backslash || !literal_possible) return {line_break ? Style::MultiLine : Style::OneLine, false};
  max_quotes = std::max(max_quotes, quotes);
  if (line_break) return {Style::MultiLine, true};
  // `C:\temp` has no single quote and fits in '...'. `C:\Bob's` has a run of one, which would end
  // a plain literal early, so it is wrapped in '''...'''.
  return {max_quotes >= 1 ? Style::OneLineTriple : Style::OneLine, true};
}

// Collects the text in call order and remembers the first error, so callers can write all values
// without checking each one and ask once through `finish`.
class TomlWriter {
 public:
  std::expected<std::string, std::string> finish() {
    // An error in any value discards the whole text. Otherwise the buffer is moved out, so
    // `finish` is the last call on a writer.
    if (error_) return std::unexpected(*error_);
    return std::move(out_);
  }

  void header(std::string_view name) {
    // Puts a blank line before each table except at the very start. The name goes in unquoted, so
    // a dot in it opens a nested table.
    if (!out_.empty()) out_ += '\n';
    out_ += '[';
    out_ += name;
    out_ += "]\n";
  }

  void value(std::string_view key, bool v) { line(key, v ? "true" : "false"); }
  void value(std::string_view key, std::uint32_t v) { line(key, fmt::format("{}", v)); }
  // Callers wrap a std::string in std::string_view because a plain one converts equally well to
  // this overload and to the optional one, which is ambiguous. A bare string literal would pick
  // the bool overload.
  void value(std::string_view key, std::string_view v) { line(key, quoted(v)); }
  void value(std::string_view key, const std::optional<std::string>& v) {
    // An empty optional writes no line at all, and on reading a missing key leaves the default in
    // place.
    if (v) value(key, std::string_view(*v));
  }
  void value(std::string_view key, const std::vector<std::string>& list) {
    // Zero or one item stays on one line, such as `["ctrl"]`. Longer lists get one item per line,
    // each with a comma, since TOML allows a trailing comma in arrays.
    if (list.size() < 2) {
      std::string text = "[";
      if (!list.empty()) text += quoted(list.front());
      text += ']';
      line(key, text);
      return;
    }
    std::string text = "[\n";
    for (const auto& item : list) {
      text += "    ";
      text += quoted(item);
      text += ",\n";
    }
    text += ']';
    line(key, text);
  }

  void binding(std::string_view name, const HotkeyConfig& b) {
    // Both keys are written even when empty, because the reader rejects a binding that lacks
    // either one.
    header(name);
    value("modifiers", b.modifiers);
    value("key", std::string_view(b.key));
  }

 private:
  void line(std::string_view key, std::string_view value) {
    out_ += key;
    out_ += " = ";
    out_ += value;
    out_ += '\n';
  }

  std::string quoted(std::string_view s) {
    auto q = toml_string(s);
    if (!q) {
      // Keeps the first error only. The empty text returned here leaves a broken line in the
      // buffer, which `finish` then withholds.
      if (!error_) error_ = q.error();
      return {};
    }
    return std::move(*q);
  }

  std::string out_;
  std::optional<std::string> error_;
};

}  // namespace

std::expected<std::string, std::string> toml_string(std::string_view s) {
  // A TOML file must be UTF-8, and the code below copies non-ASCII bytes unchanged, so the check
  // has to come first.
  if (!kestavion_base::utf::is_valid_utf8(s)) return std::unexpected(std::string("string is not valid UTF-8"));
  const StringForm form = choose_form(s);
  std::string out;
  out.reserve(s.size() + 8);
  if (form.literal) {
    // TOML drops a line break directly after an opening ''', so the added one keeps a value's own
    // leading line break from being lost. The same holds for the basic multi-line form below.
    out += form.style == Style::OneLine ? "'" : form.style == Style::OneLineTriple ? "'''" : "'''\n";
    out += s;
    out += form.style == Style::OneLine ? "'" : "'''";
    return out;
  }
  const bool multi = form.style == Style::MultiLine;
  out += multi ? "\"\"\"\n" : "\"";
  for (const char ch : s) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and would be taken for
    // control characters.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += multi ? "\n" : "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      // Escaping each double quote also keeps a run of three from closing a multi-line string.
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c <= 0x1f || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += ch;
    }
  }
  out += multi ? "\"\"\"" : "\"";
  return out;
}

std::expected<std::string, std::string> write_config_toml(const AppConfig& c) {
  TomlWriter w;
  // Has to come before the first header, because TOML assigns every key after a header to that
  // table.
  w.value("onboarding_complete", c.onboarding_complete);

  // The names after the dot must match the keys in read_bindings, since unknown keys are passed
  // over there without an error.
  w.binding("hotkeys.dictation", c.hotkeys.dictation);
  w.binding("hotkeys.dictation_toggle", c.hotkeys.dictation_toggle);
  w.binding("hotkeys.cancel", c.hotkeys.cancel);
  w.binding("hotkeys.persona_slot_1", c.hotkeys.persona_slot_1);
  w.binding("hotkeys.persona_slot_2", c.hotkeys.persona_slot_2);
  w.binding("hotkeys.persona_slot_3", c.hotkeys.persona_slot_3);
  w.binding("hotkeys.persona_slot_4", c.hotkeys.persona_slot_4);
  w.binding("hotkeys.paste_last_transcript", c.hotkeys.paste_last_transcript);
  if (c.hotkey) w.binding("hotkey", *c.hotkey);

  w.header("history");
  w.value("enabled", c.history.enabled);
  w.value("max_entries", c.history.max_entries);

  w.header("cloud");  // kestavion_api_key is kept in the credential store only
  w.value("persona_source", c.cloud.persona_source);
  w.value("persona_channel", c.cloud.persona_channel);

  w.header("stats");
  w.value("typing_wpm", c.stats.typing_wpm);
  w.value("cloud_sync_enabled", c.stats.cloud_sync_enabled);

  w.header("audio");
  w.value("selected_mic", c.audio.selected_mic);

  w.header("app_styles");
  w.value("auto_detect", c.app_styles.auto_detect);
  w.value("email", std::string_view(c.app_styles.email));
  w.value("social_media", std::string_view(c.app_styles.social_media));
  w.value("code", std::string_view(c.app_styles.code));
  w.value("editor", std::string_view(c.app_styles.editor));
  w.value("browser", std::string_view(c.app_styles.browser));
  w.value("default", std::string_view(c.app_styles.default_));

  w.header("translate");
  w.value("enabled", c.translate.enabled);
  w.value("source", std::string_view(c.translate.source));
  w.value("target", std::string_view(c.translate.target));
  return w.finish();
}

}  // namespace kestavion_core::config
