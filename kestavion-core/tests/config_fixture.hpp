#pragma once
// A throw-away data folder (KESTAVION_DATA_DIR) with an in-memory credential store, for the
// settings tests.
#include "kestavion_platform/credentials.hpp"
#include "kestavion_platform/env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace kestavion_core::config::test_support {

// The file written for the default record.
inline constexpr const char* kDefaultFile = R"toml(onboarding_complete = false

[hotkeys.dictation]
modifiers = [
    "Ctrl",
    "Win",
]
key = ""

[hotkeys.dictation_toggle]
modifiers = [
    "Ctrl",
    "Shift",
]
key = ""

[hotkeys.cancel]
modifiers = [
    "Ctrl",
    "Alt",
]
key = "Esc"

[hotkeys.persona_slot_1]
modifiers = [
    "Ctrl",
    "Alt",
]
key = "F1"

[hotkeys.persona_slot_2]
modifiers = [
    "Ctrl",
    "Alt",
]
key = "F2"

[hotkeys.persona_slot_3]
modifiers = [
    "Ctrl",
    "Alt",
]
key = "F3"

[hotkeys.persona_slot_4]
modifiers = [
    "Ctrl",
    "Alt",
]
key = "F4"

[hotkeys.paste_last_transcript]
modifiers = [
    "Ctrl",
    "Alt",
]
key = "V"

[history]
enabled = true
max_entries = 500

[cloud]

[stats]
typing_wpm = 45
cloud_sync_enabled = false

[audio]

[app_styles]
auto_detect = true
email = "email-de"
social_media = "social-media"
code = "standard"
editor = "roh"
browser = "standard"
default = "standard"

[translate]
enabled = false
source = "auto"
target = "de"
)toml";

class DataFolder {
 public:
  DataFolder() : store(std::make_shared<kestavion_platform::credentials::MemoryCredentialStore>()), guard_(store) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestavion-config-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    dir = root / "Kestavion";
    env_ = std::make_unique<kestavion_platform::env::ScopedEnv>(
        std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
            {"KESTAVION_DATA_DIR", dir.string()}, {"APPDATA", std::nullopt}});
  }
  ~DataFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  std::filesystem::path file() const { return dir / "config.toml"; }

  void write(const std::string& text) const {
    std::filesystem::create_directories(dir);
    std::ofstream(file(), std::ios::binary) << text;
  }

  std::string read() const { return read(file()); }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::shared_ptr<kestavion_platform::credentials::MemoryCredentialStore> store;
  std::filesystem::path root;
  std::filesystem::path dir;

 private:
  kestavion_platform::credentials::ScopedDefaultStore guard_;
  std::unique_ptr<kestavion_platform::env::ScopedEnv> env_;
};

}  // namespace kestavion_core::config::test_support
