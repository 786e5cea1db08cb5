// The TOML form of the persona record: toml++ parses, the document is turned into the tree of the
// strict JSON reader so that all forms share one record reader; the writer is our own, because
// the layout (table and key order, arrays one value per line) is fixed.
#include "kestavion_persona/persona.hpp"

#include "persona_reader.hpp"
#include "kestavion_base/toml_limits.hpp"
#include "kestavion_base/utf.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

namespace kestavion_persona {

namespace sj = kestavion_base::strict_json;

namespace {

sj::Position position_of(const toml::source_region& src) {
  return sj::Position{static_cast<std::size_t>(src.begin.line), static_cast<std::size_t>(src.begin.column)};
}

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

sj::Value to_tree(const toml::node& node) {
  const auto pos = position_of(node.source());
  switch (node.type()) {
    case toml::node_type::table: {
      const auto& table = *node.as_table();
      std::vector<std::pair<const toml::key*, const toml::node*>> entries;
      for (auto&& [k, v] : table) entries.emplace_back(&k, &v);
      // toml++ keeps keys sorted; document order makes "the first failure" the first one in the file.
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return before(a.first->source().begin, b.first->source().begin);
      });
      std::vector<sj::Value::ObjectMember> members;
      members.reserve(entries.size());
      for (const auto& [k, v] : entries) {
        members.push_back(sj::Value::ObjectMember{std::string(k->str()), position_of(k->source()), to_tree(*v)});
      }
      return sj::Value::object(std::move(members), pos);
    }
    case toml::node_type::array: {
      std::vector<sj::Value> items;
      for (const auto& item : *node.as_array()) items.push_back(to_tree(item));
      return sj::Value::array(std::move(items), pos);
    }
    case toml::node_type::string: return sj::Value::string(std::string(node.as_string()->get()), pos);
    case toml::node_type::integer: {
      const std::int64_t i = node.as_integer()->get();
      if (i < 0) return sj::Value::negint(i, pos);
      return sj::Value::uint(static_cast<std::uint64_t>(i), pos);
    }
    case toml::node_type::floating_point: return sj::Value::floating(node.as_floating_point()->get(), pos);
    case toml::node_type::boolean: return sj::Value::boolean(node.as_boolean()->get(), pos);
    default: {
      // Dates and times are a kind of their own that no persona field takes; every field refuses
      // them with its type message.
      std::ostringstream text;
      if (const auto* d = node.as_date()) text << "date `" << d->get() << '`';
      else if (const auto* t = node.as_time()) text << "time `" << t->get() << '`';
      else if (const auto* dt = node.as_date_time()) text << "date-time `" << dt->get() << '`';
      else text << "value";
      return sj::Value::other(text.str(), pos);
    }
  }
}

// A TOML basic string; text with line breaks becomes a multi-line basic string.
void append_string(std::string& out, std::string_view s) {
  const bool multiline = s.find('\n') != std::string_view::npos;
  out += multiline ? "\"\"\"\n" : "\"";
  std::size_t quote_run = 0;  // unescaped quotes written in a row (multi-line strings)
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    const auto c = static_cast<unsigned char>(ch);
    if (c != '"') quote_run = 0;
    switch (c) {
      case '"':
        // A multi-line string only needs the quotes escaped that would form a delimiter: every
        // third one of a run, and one right before the closing delimiter.
        if (multiline && (quote_run + 1) % 3 != 0 && i + 1 != s.size()) {
          out += '"';
          ++quote_run;
        } else {
          out += "\\\"";
          quote_run = 0;
        }
        break;
      case '\\': out += "\\\\"; break;
      case '\n': out += multiline ? "\n" : "\\n"; break;
      case '\t': out += multiline ? "\t" : "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
        else out.push_back(ch);
    }
  }
  out += multiline ? "\"\"\"" : "\"";
}

void append_key_string(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  append_string(out, value);
  out += '\n';
}

void append_string_array(std::string& out, std::string_view key, const std::vector<std::string>& values) {
  out += key;
  out += " = [";
  if (values.size() >= 2) {
    out += '\n';
    for (const auto& v : values) {
      out += "    ";
      append_string(out, v);
      out += ",\n";
    }
  } else if (values.size() == 1) {
    append_string(out, values.front());
  }
  out += "]\n";
}

// The 32-bit value widened to 64 bits, in the shortest form that reads back to that double.
std::string toml_float(float value) {
  const double d = static_cast<double>(value);
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::expected<Persona, std::string> parse_persona_toml(std::string_view text) {
  // Bounds checked before the TOML reader sees the text (its recursion follows the nesting).
  if (text.size() > kMaxPersonaFileBytes) {
    return std::unexpected(fmt::format("document too large ({} bytes, at most {})", text.size(), kMaxPersonaFileBytes));
  }
  if (!kestavion_base::toml_limits::nesting_is_bounded(text)) {
    return std::unexpected(fmt::format("document nested too deeply (more than {} brackets, or more than {} dots on one line)",
                                       kestavion_base::toml_limits::kMaxBracketDepth,
                                       kestavion_base::toml_limits::kMaxDotsPerLine));
  }
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& err) {
    const auto& src = err.source();
    return std::unexpected(
        fmt::format("{} at line {} column {}", err.description(), src.begin.line, src.begin.column));
  }
  const sj::Value tree = to_tree(root);
  auto p = detail::read_persona(tree, detail::ReadOptions{DuplicateKeys::Reject, true});
  if (!p) {
    auto err = p.error();
    // The root table has no position of its own; a missing part is reported at the top.
    if (err.position.line == 0) err.position = sj::Position{1, 1};
    return std::unexpected(err.display());
  }
  return std::move(*p);
}

std::expected<std::string, std::string> persona_to_toml(const Persona& p) {
  // TOML text must be UTF-8; a record holding other bytes could not be read back.
  auto valid = [](std::string_view s) { return kestavion_base::utf::is_valid_utf8(s); };
  bool ok = valid(p.persona.id) && valid(p.persona.name) && valid(p.persona.description) &&
            valid(p.stt.provider) && valid(p.stt.model) && valid(p.rewrite.provider) &&
            valid(p.rewrite.model) && valid(p.rewrite.system_prompt) && valid(p.rewrite.user_template) &&
            valid(p.output.mode);
  for (const auto& t : p.stt.context_bias) ok = ok && valid(t);
  for (const auto& pair : p.rewrite.few_shot) ok = ok && valid(pair.user) && valid(pair.assistant);
  if (!ok) return std::unexpected(std::string("text is not valid UTF-8"));

  std::string out;
  out.reserve(512 + p.rewrite.system_prompt.size());

  out += "[persona]\n";
  append_key_string(out, "id", p.persona.id);
  append_key_string(out, "name", p.persona.name);
  append_key_string(out, "description", p.persona.description);

  out += "\n[stt]\n";
  append_key_string(out, "provider", p.stt.provider);
  append_key_string(out, "model", p.stt.model);
  append_key_string(out, "language", to_string(p.stt.language));
  append_string_array(out, "context_bias", p.stt.context_bias);

  out += "\n[rewrite]\n";
  out += fmt::format("enabled = {}\n", p.rewrite.enabled ? "true" : "false");
  append_key_string(out, "provider", p.rewrite.provider);
  append_key_string(out, "model", p.rewrite.model);
  append_key_string(out, "system_prompt", p.rewrite.system_prompt);
  append_key_string(out, "user_template", p.rewrite.user_template);
  out += fmt::format("temperature = {}\n", toml_float(p.rewrite.temperature));
  if (p.rewrite.max_tokens) out += fmt::format("max_tokens = {}\n", *p.rewrite.max_tokens);
  if (p.rewrite.few_shot.empty()) {
    out += "few_shot = []\n";
  } else {
    for (const auto& pair : p.rewrite.few_shot) {
      out += "\n[[rewrite.few_shot]]\n";
      append_key_string(out, "user", pair.user);
      append_key_string(out, "assistant", pair.assistant);
    }
  }

  out += "\n[output]\n";
  append_key_string(out, "mode", p.output.mode);
  return out;
}

}  // namespace kestavion_persona
