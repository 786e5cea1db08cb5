// load_config / save_config / update_config against a real data folder and an in-memory
// credential store.
#include "kestavion_core/config.hpp"

#include "config_fixture.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_core/config_toml.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

using namespace kestavion_core::config;
using kestavion_core::config::test_support::DataFolder;
using kestavion_core::config::test_support::kDefaultFile;
using kestavion_platform::env::ScopedEnv;
namespace klog = kestavion_base::log;
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> set_aside_files(const DataFolder& f) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(f.dir)) {
    if (e.path().filename().string().starts_with("config.toml.invalid-")) out.push_back(e.path());
  }
  return out;
}

TEST(Config, WithoutDataFolderLoadGivesDefaultsAndSaveFails) {
  DataFolder f;
  ScopedEnv env({{"KESTAVION_DATA_DIR", std::nullopt}, {"APPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
                 {"HOME", std::nullopt}});
  EXPECT_EQ(config_path(), std::nullopt);
  EXPECT_EQ(load_config(), AppConfig{});
  EXPECT_EQ(save_config(AppConfig{}), std::unexpected(std::string("APPDATA nicht gesetzt")));
}

TEST(Config, DataFolderVariableWinsUntrimmed) {
  ScopedEnv env({{"KESTAVION_DATA_DIR", " /x "}, {"APPDATA", "/appdata"}});
  EXPECT_EQ(config_path(), fs::path(" /x ") / "config.toml");
}

// An empty KESTAVION_DATA_DIR makes the file relative to the current folder.
TEST(Config, EmptyDataFolderMeansCurrentFolder) {
  DataFolder f;
  fs::create_directories(f.dir);
  const fs::path before = fs::current_path();
  fs::current_path(f.dir);
  ScopedEnv env({{"KESTAVION_DATA_DIR", ""}});
  EXPECT_EQ(config_path(), fs::path("config.toml"));
  AppConfig c;
  c.cloud.kestavion_api_key = "sk-here";
  const auto saved = save_config(c);
  fs::current_path(before);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(f.read(), kDefaultFile);
  EXPECT_EQ(f.store->read(f.dir).value(), "sk-here") << "the key is filed under the folder's absolute path";
}

// The folder it makes is the user's alone (0700), and so is the file (0600), whatever the umask.
TEST(Config, FirstSaveCreatesFolderAndDefaultFile) {
  DataFolder f;
  EXPECT_FALSE(fs::exists(f.dir));
  EXPECT_EQ(load_config(), AppConfig{});
  EXPECT_FALSE(fs::exists(f.dir)) << "load never writes";
  const mode_t old_umask = ::umask(022);
  const auto saved = save_config(AppConfig{});
  ::umask(old_umask);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(f.read(), kDefaultFile);
  EXPECT_EQ(load_config(), AppConfig{});
  struct stat st {};
  ASSERT_EQ(::stat(f.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((f.dir / "config.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Config, SaveThenLoadGivesAnEqualRecord) {
  DataFolder f;
  AppConfig c;
  c.hotkeys.dictation = {{"Ctrl", "Alt"}, "D"};
  c.history = {false, 20};
  c.cloud = {"sk-1", "server", "beta"};
  c.stats = {80, true};
  c.audio.selected_mic = "C:\\Mic 'A'";
  c.app_styles.code = "roh";
  c.translate = {true, "en", "de"};
  c.onboarding_complete = true;
  const AppConfig copy = c;
  ASSERT_TRUE(save_config(c).has_value());
  EXPECT_EQ(c, copy) << "the record handed in is unchanged";
  EXPECT_EQ(load_config(), c);
}

TEST(Config, FileLoadsAsAWholeOrNotAtAll) {
  DataFolder f;
  f.write("[history]\nenabled = false\n");
  AppConfig want;
  want.history.enabled = false;
  EXPECT_EQ(load_config(), want);

  f.write("[history]\nenabled = false\n[cloud]\npersona_source = \"x\"\nkestavion_api_key = \"sk-plain\"\n"
          "[hotkeys.cancel]\nmodifiers = [\"Ctrl\"]\n");
  EXPECT_EQ(load_config(), AppConfig{}) << "one binding without key: all defaults, the plain key included";
}

TEST(Config, UnknownKeysAreDroppedAtTheNextSave) {
  DataFolder f;
  f.write("[mystery]\nx = 1\n[hotkeys.dictation]\nmodifiers = [\"Alt\"]\nkey = \"Q\"\nlegacy = true\n");
  ASSERT_TRUE(update_config([](AppConfig&) {}).has_value());
  const std::string text = f.read();
  EXPECT_EQ(text.find("mystery"), std::string::npos);
  EXPECT_EQ(text.find("legacy"), std::string::npos);
  EXPECT_NE(text.find("[hotkeys.dictation]\nmodifiers = [\"Alt\"]\nkey = \"Q\"\n"), std::string::npos);
}

TEST(Config, OldBindingMovesIntoDictation) {
  DataFolder f;
  const std::string old = "[hotkey]\nmodifiers = [\"Ctrl\", \"Alt\"]\nkey = \"D\"\n"
                          "[hotkeys.dictation]\nmodifiers = [\"Ctrl\", \"Win\"]\nkey = \"\"\n";
  f.write(old);
  const AppConfig c = load_config();
  EXPECT_EQ(c.hotkeys.dictation, (HotkeyConfig{{"Ctrl", "Alt"}, "D"}));
  EXPECT_EQ(c.hotkey, std::nullopt);
  EXPECT_EQ(f.read(), old) << "load leaves the file alone";

  ASSERT_TRUE(save_config(c).has_value());
  const std::string text = f.read();
  EXPECT_EQ(text.find("[hotkey]"), std::string::npos);
  EXPECT_NE(text.find("[hotkeys.dictation]\nmodifiers = [\n    \"Ctrl\",\n    \"Alt\",\n]\nkey = \"D\"\n"),
            std::string::npos);
}

TEST(Config, PlainKeyMovesIntoTheCredentialStore) {
  DataFolder f;
  f.write("[cloud]\nkestavion_api_key = \"sk-plain\"\n");
  AppConfig c = load_config();
  EXPECT_EQ(c.cloud.kestavion_api_key, "sk-plain");
  ASSERT_TRUE(save_config(c).has_value());
  EXPECT_EQ(f.read(), kDefaultFile) << "no key line is written";
  EXPECT_EQ(f.store->read(f.dir).value(), "sk-plain");
  EXPECT_EQ(load_config().cloud.kestavion_api_key, "sk-plain");
}

TEST(Config, StoredKeyWinsAndCountsWhateverTheFileGave) {
  DataFolder f;
  ASSERT_TRUE(f.store->write(f.dir, "sk-stored").has_value());
  EXPECT_EQ(load_config().cloud.kestavion_api_key, "sk-stored") << "no file at all";

  f.write("[cloud]\nkestavion_api_key = \"sk-plain\"\n");
  EXPECT_EQ(load_config().cloud.kestavion_api_key, "sk-stored");

  f.write("\xff\xfe not toml");
  AppConfig want;
  want.cloud.kestavion_api_key = "sk-stored";
  EXPECT_EQ(load_config(), want) << "a broken file still gets the stored key";

  ASSERT_TRUE(f.store->write(f.dir, "").has_value());
  EXPECT_EQ(load_config().cloud.kestavion_api_key, "") << "an empty stored key is a key";
}

TEST(Config, UnreadableStoreFallsBackToThePlainKey) {
  DataFolder f;
  ASSERT_TRUE(f.store->write(f.dir, "sk-stored").has_value());
  f.write("[cloud]\nkestavion_api_key = \"sk-plain\"\n");
  f.store->set_failure("locked");
  EXPECT_EQ(load_config().cloud.kestavion_api_key, "sk-plain");
  fs::remove(f.file());
  EXPECT_EQ(load_config().cloud.kestavion_api_key, std::nullopt);
}

// A store whose reads fail (a locked or slow keyring) while writes and removals still work.
class UnreadableStore final : public kestavion_platform::credentials::CredentialStore {
 public:
  explicit UnreadableStore(std::shared_ptr<kestavion_platform::credentials::CredentialStore> inner)
      : inner_(std::move(inner)) {}
  kestavion_platform::credentials::Result<std::optional<std::string>> read(const std::filesystem::path&) override {
    return std::unexpected(kestavion_platform::credentials::CredentialError{"timed out"});
  }
  kestavion_platform::credentials::Result<void> write(const std::filesystem::path& d, std::string_view s) override {
    return inner_->write(d, s);
  }
  kestavion_platform::credentials::Result<void> remove(const std::filesystem::path& d) override {
    return inner_->remove(d);
  }

 private:
  std::shared_ptr<kestavion_platform::credentials::CredentialStore> inner_;
};

TEST(UpdateConfig, KeyThatCouldNotBeReadIsNotDeletedByAnUnrelatedChange) {
  DataFolder f;
  ASSERT_TRUE(f.store->write(f.dir, "sk-stored").has_value());
  {
    kestavion_platform::credentials::ScopedDefaultStore unreadable(std::make_shared<UnreadableStore>(f.store));
    ASSERT_TRUE(update_config([](AppConfig& c) { c.history.enabled = false; }).has_value());
  }
  EXPECT_FALSE(load_config().history.enabled);
  EXPECT_EQ(load_config().cloud.kestavion_api_key, "sk-stored");
}

TEST(Config, SavingWithoutKeyRemovesTheStoredOne) {
  DataFolder f;
  AppConfig c;
  c.cloud.kestavion_api_key = "sk-1";
  ASSERT_TRUE(save_config(c).has_value());
  EXPECT_EQ(load_config().cloud.kestavion_api_key, "sk-1");
  c.cloud.kestavion_api_key.reset();
  ASSERT_TRUE(save_config(c).has_value());
  EXPECT_EQ(f.store->size(), 0u);
  EXPECT_EQ(load_config().cloud.kestavion_api_key, std::nullopt);
}

TEST(Config, DataFoldersKeepTheirOwnKeys) {
  DataFolder f;
  AppConfig c;
  c.cloud.kestavion_api_key = "sk-a";
  ASSERT_TRUE(save_config(c).has_value());
  {
    ScopedEnv other({{"KESTAVION_DATA_DIR", (f.root / "Other").string()}});
    EXPECT_EQ(load_config().cloud.kestavion_api_key, std::nullopt);
    c.cloud.kestavion_api_key = "sk-b";
    ASSERT_TRUE(save_config(c).has_value());
    EXPECT_EQ(load_config().cloud.kestavion_api_key, "sk-b");
  }
  EXPECT_EQ(load_config().cloud.kestavion_api_key, "sk-a");
}

TEST(Config, FailedCredentialWriteLeavesTheFileUntouched) {
  DataFolder f;
  const std::string before = "# hand written\n[history]\nenabled = false\n";
  f.write(before);
  f.store->set_failure("keyring locked");
  AppConfig c = load_config();
  c.cloud.kestavion_api_key = "sk-new";
  EXPECT_EQ(save_config(c), std::unexpected(std::string("Konfiguration schreiben fehlgeschlagen: keyring locked")));
  c.cloud.kestavion_api_key.reset();
  EXPECT_EQ(save_config(c), std::unexpected(std::string("Konfiguration schreiben fehlgeschlagen: keyring locked")));
  EXPECT_EQ(f.read(), before);
  EXPECT_TRUE(set_aside_files(f).empty());
}

TEST(Config, FolderThatCannotBeCreated) {
  DataFolder f;
  std::ofstream(f.root / "file") << "x";
  ScopedEnv env({{"KESTAVION_DATA_DIR", (f.root / "file" / "sub").string()}});
  const auto r = save_config(AppConfig{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Verzeichnis erstellen fehlgeschlagen: ")) << r.error();
}

TEST(Config, FileThatCannotBeWritten) {
  DataFolder f;
  ScopedEnv env({{"KESTAVION_DATA_DIR", "/proc/self"}});
  const auto r = save_config(AppConfig{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Konfiguration schreiben fehlgeschlagen: ")) << r.error();
}

TEST(Config, InvalidUtf8IsASerialisationError) {
  DataFolder f;
  AppConfig c;
  c.audio.selected_mic = "\xff";
  EXPECT_EQ(save_config(c),
            std::unexpected(std::string("Konfiguration serialisieren fehlgeschlagen: string is not valid UTF-8")));
  EXPECT_FALSE(fs::exists(f.file()));
}

// Every file that exists but does not load reads as the defaults, and is renamed aside (not
// overwritten) by the next save, with a warning naming the new path.
TEST(Config, BrokenFilesGiveDefaultsAndAreSetAsideOnSave) {
  std::string dotted = "a";
  for (int i = 0; i < 100000; ++i) dotted += ".a";
  std::string binary;
  for (int i = 0; i < 8192; ++i) binary += static_cast<char>((i * 7919 + 13) & 0xff);
  const std::vector<std::pair<const char*, std::string>> files = {
      {"not TOML", "this is = not [toml"},
      {"not UTF-8", "[audio]\nselected_mic = \"\xc3\x28\"\n"},
      {"binary", binary},
      {"duplicate keys", "[history]\nenabled = true\nenabled = true\n"},
      {"wrong kind", "[stats]\ntyping_wpm = \"fast\"\n"},
      {"deep arrays", "x = " + std::string(200000, '[')},
      {"long dotted key", dotted + " = 1\n"},
      {"huge", "# " + std::string(kMaxConfigFileBytes + 10, 'x') + "\n"},
  };
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    DataFolder f;
    f.write(text);
    EXPECT_EQ(load_config(), AppConfig{});
    EXPECT_EQ(f.read(), text) << "load leaves the file alone";

    klog::ScopedCapture cap;
    auto saved = update_config([](AppConfig& c) { c.onboarding_complete = true; });
    ASSERT_TRUE(saved.has_value()) << saved.error();
    const auto aside = set_aside_files(f);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(DataFolder::read(aside[0]), text);
    const auto records = cap.records();
    const auto warn = std::find_if(records.begin(), records.end(), [](const klog::Record& r) {
      return r.level == klog::Level::Warn && r.target == "kestavion_core::config";
    });
    ASSERT_NE(warn, records.end());
    EXPECT_EQ(warn->field("path"), aside[0].string());
    EXPECT_TRUE(load_config().onboarding_complete);

    ASSERT_TRUE(save_config(load_config()).has_value());
    EXPECT_EQ(set_aside_files(f).size(), 1u) << "a file that loads is not set aside";
  }
}

TEST(Config, SpecialFilesAreNotReadButSetAside) {
  DataFolder f;
  fs::create_directories(f.dir);
  ASSERT_EQ(::mkfifo(f.file().c_str(), 0600), 0);
  EXPECT_EQ(load_config(), AppConfig{}) << "a FIFO must not block the load";
  ASSERT_TRUE(save_config(AppConfig{}).has_value());
  EXPECT_EQ(f.read(), kDefaultFile);
  ASSERT_EQ(set_aside_files(f).size(), 1u);
  EXPECT_TRUE(fs::is_fifo(set_aside_files(f)[0]));
}

TEST(Config, EmptyFileLoadsAndIsOverwrittenInPlace) {
  DataFolder f;
  f.write("");
  EXPECT_EQ(load_config(), AppConfig{});
  ASSERT_TRUE(save_config(AppConfig{}).has_value());
  EXPECT_EQ(f.read(), kDefaultFile);
  EXPECT_TRUE(set_aside_files(f).empty());
}

TEST(UpdateConfig, ChangeIsSavedOrCancelled) {
  DataFolder f;
  auto saved = update_config([](AppConfig& c) { c.translate.enabled = true; });
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->translate.enabled);
  EXPECT_TRUE(load_config().translate.enabled);

  auto refused = update_config([](AppConfig& c) -> std::expected<void, std::string> {
    c.translate.enabled = false;
    return std::unexpected(std::string("Nein."));
  });
  EXPECT_EQ(refused, std::unexpected(std::string("Nein.")));
  EXPECT_TRUE(load_config().translate.enabled) << "a refused change is not saved";

  auto failed = [&] {
    ScopedEnv env({{"KESTAVION_DATA_DIR", std::nullopt}, {"APPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
                   {"HOME", std::nullopt}});
    return update_config([](AppConfig&) {});
  }();
  EXPECT_EQ(failed, std::unexpected(std::string("APPDATA nicht gesetzt")));
}

// Load-change-save sequences from many threads never lose each other's changes.
TEST(UpdateConfig, ConcurrentChangesAreSerialised) {
  DataFolder f;
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        auto r = update_config([](AppConfig& c) {
          c.history.max_entries += 1;
          (void)load_config();  // nested loads inside a change do not deadlock
        });
        ASSERT_TRUE(r.has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_config().history.max_entries, 500u + kThreads * kEach);
}

}  // namespace
