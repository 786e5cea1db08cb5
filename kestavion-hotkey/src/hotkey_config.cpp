/*
 * Writes a binding out as a JSON object, modifiers before key, or as text with its parts joined by
 * plus signs.
 */
#include "kestavion_hotkey/hotkey_config.hpp"

#include "kestavion_base/json.hpp"

namespace kestavion_hotkey {

std::string HotkeyConfig::serialize() const {
  kestavion_base::json::ordered_json j = kestavion_base::json::ordered_json::object();
  j["modifiers"] = modifiers;
  j["key"] = key;
  return kestavion_base::json::dump(j);
}

std::string HotkeyConfig::display() const {
  std::string out;
  for (const auto& m : modifiers) {
    if (!out.empty()) out += " + ";
    out += m;
  }
  // Ctrl, Alt and F8 give "Ctrl + Alt + F8".
  if (!key.empty()) {
    if (!out.empty()) out += " + ";
    out += key;
  }
  return out;
}

}  // namespace kestavion_hotkey
