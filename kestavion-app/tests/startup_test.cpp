// Start-up steps on their own: the stores (a broken file kept, the bare names without a data
// folder), the speech-to-text client for the stored key, and the tray tooltip.
#include "app_fixture.hpp"
#include "kestavion_app/startup.hpp"

#include <unistd.h>

using namespace app_test;

namespace {

using StartupSteps = AppFixture;

TEST_F(StartupSteps, StoresOpenTheirFilesAndKeepBrokenOnesAside) {
  // Missing files: empty stores, nothing written, nothing logged.
  EXPECT_TRUE(open_startup_dictionary().entries().empty());
  EXPECT_TRUE(open_startup_snippets().snippets().empty());
  // Opening a store only reads, so the data folder itself is not created either. This has to be
  // checked before the writes below, which bring the folder into being.
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(logs.contains(klog::Level::Warn, "user dictionary konnte nicht geladen werden, leeres Dict"));

  const std::string broken_dictionary = "[{\"from\":";
  const std::string broken_snippets = "nicht einmal JSON";
  write("dictionary.json", broken_dictionary);
  write("text_snippets.json", broken_snippets);
  // Each store is opened once and held in a variable, because opening a broken file also moves it
  // aside. The checks on contents, path and log below all refer to this one opening.
  const auto dictionary = open_startup_dictionary();
  const auto snippets = open_startup_snippets();
  EXPECT_TRUE(dictionary.entries().empty());
  EXPECT_TRUE(snippets.snippets().empty());
  // The path stays the regular file name, not the name the broken bytes were moved to.
  EXPECT_EQ(dictionary.path(), file("dictionary.json"));
  EXPECT_EQ(snippets.path(), file("text_snippets.json"));

  for (const auto& [message, name] : {std::pair{"user dictionary konnte nicht geladen werden, leeres Dict", "dictionary.json"},
                                      std::pair{"text_snippets konnte nicht geladen werden, leerer Store", "text_snippets.json"}}) {
    // The expectations inside the loop run only for a matching record, so without this flag a
    // warning that was never logged would pass unnoticed.
    bool found = false;
    for (const auto& r : logs.records()) {
      if (r.message != message) continue;
      found = true;
      EXPECT_EQ(r.level, klog::Level::Warn);
      EXPECT_EQ(r.target, "kestavion_app");
      EXPECT_EQ(r.field("path"), file(name).string());
      // Only the presence of an error text is checked, so its wording may change freely.
      EXPECT_TRUE(r.field("error").has_value());
    }
    EXPECT_TRUE(found) << message;
  }
  // The broken bytes are kept under another name; nothing took their place.
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir)) kept.push_back(kestavion_testing::read_file(e.path()));
  // Directory order is unspecified, hence the sort: "[" comes before "n" in byte order, which puts
  // the dictionary text first. Comparing the whole list also proves that there are exactly two
  // files, so a freshly written empty store would show up as a third.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{broken_dictionary, broken_snippets}));
}

TEST_F(StartupSteps, WithoutADataFolderTheStoresUseTheBareNames) {
  kestavion_platform::env::ScopedEnv no_folder(
      {{"KESTAVION_DATA_DIR", std::nullopt}, {"APPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}});
  // Bare names resolve against the working directory, so the test moves into an empty folder where
  // a stray write would be seen at the end.
  const auto work = root_.path() / "arbeit";
  std::filesystem::create_directories(work);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(work);
  EXPECT_EQ(open_startup_dictionary().path(), std::filesystem::path("dictionary.json"));
  EXPECT_EQ(open_startup_snippets().path(), std::filesystem::path("text_snippets.json"));
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  std::filesystem::current_path(previous);
  EXPECT_TRUE(std::filesystem::is_empty(work));
}

// Each row: the stored key, whether making the client fails, what is asked for and logged.
TEST_F(StartupSteps, SpeechClientForTheStoredKey) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    bool make_fails;
    std::optional<std::string> made_with;  // none: no client asked for
    const char* log;                       // "" for no line
  };
  // The blank check and the key handed on differ: "  \t " counts as no key, while " sk-1 " reaches
  // the factory with its spaces.
  const Case cases[] = {
      {"no key", std::nullopt, false, std::nullopt, ""},
      {"blank key", "  \t ", false, std::nullopt, ""},
      {"key with spaces kept as stored", " sk-1 ", false, " sk-1 ", "voxtral provider ready (api key detected)"},
      {"client refused", "sk-2", true, "sk-2", "voxtral init failed"},
  };
  for (const auto& c : cases) {
    logs.clear();
    // Stays empty unless the factory runs, which tells "not called" apart from "called with an
    // empty key".
    std::optional<std::string> asked;
    AppServices services;
    services.make_stt_client = [&](std::string key) -> std::expected<kestavion_llm_mistral::VoxtralProvider, kestavion_base::SttError> {
      asked = key;
      if (c.make_fails) return std::unexpected(kestavion_base::SttError::network("kein Client"));
      return kestavion_llm_mistral::VoxtralProvider::create("http://127.0.0.1:9", key);
    };
    const auto client = startup_stt_client(c.key, services);
    EXPECT_EQ(asked, c.made_with) << c.name;
    // A client needs both a request and a successful factory: the "sk-2" row asks for one, is
    // refused and ends with none.
    EXPECT_EQ(client.has_value(), c.made_with && !c.make_fails) << c.name;
    const auto records = logs.records();
    std::size_t lines = 0;
    // Adds 1 for each record of this target, so log lines from other parts do not disturb the
    // count.
    for (const auto& r : records) lines += r.target == "kestavion_app";
    EXPECT_EQ(lines, std::string_view(c.log).empty() ? 0u : 1u) << c.name;
    if (*c.log) {
      EXPECT_TRUE(logs.contains(c.make_fails ? klog::Level::Warn : klog::Level::Info, c.log, "kestavion_app")) << c.name;
    }
  }
}

TEST(StartupTooltip, NamesTheDictationBinding) {
  // An empty key adds nothing, not even a trailing " + "; the second case shows a key joined after
  // the modifiers.
  EXPECT_EQ(tray_tooltip({{"Ctrl", "Win"}, ""}), "Kestavion - Push-to-talk: Ctrl + Win");
  EXPECT_EQ(tray_tooltip({{"Ctrl", "Alt"}, "F8"}), "Kestavion - Push-to-talk: Ctrl + Alt + F8");
}

}  // namespace
