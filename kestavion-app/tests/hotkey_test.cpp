// The hotkey runtime, the forwarders into the HotkeyEventChannel and the start-up dictation hotkey
// with its fallbacks, on the virtual desktop.
#include "hotkey_fixture.hpp"

#include "kestavion_app/startup_hotkey.hpp"

using namespace app_test;
namespace config = kestavion_core::config;

namespace {

// Compared for equality below, so the prefix, the German system text and the code in brackets must
// all match the error's display text character for character.
const std::string kTaken = "failed to register hotkey: RegisterHotKey: Die Zugriffstaste ist bereits registriert. (0x80070581)";

class HotkeyStartup : public HotkeyFixture {};

// Joins the list with " | " so that a single string comparison checks the number, the order and
// the spelling of the candidates at once; an empty list gives "".
std::string display_all(const std::vector<HotkeyConfig>& list) {
  std::string out;
  for (const auto& b : list) out += (out.empty() ? "" : " | ") + format_binding(b);
  return out;
}

}  // namespace

// An empty key adds no trailing " + ", and names keep the case they were stored in: "ctrl" stays
// "ctrl".
TEST(FormatBinding, JoinsModifiersAndKeyAsStored) {
  EXPECT_EQ(format_binding({{"Ctrl", "Win"}, ""}), "Ctrl + Win");
  EXPECT_EQ(format_binding({{"Ctrl", "Alt"}, "F8"}), "Ctrl + Alt + F8");
  EXPECT_EQ(format_binding({{"ctrl"}, "x"}), "ctrl + x");
  EXPECT_EQ(format_binding({{}, ""}), "");
  EXPECT_EQ(format_binding({{}, "X"}), "X");
}

TEST(FallbackCandidates, StoredFirstDuplicatesDroppedOrderMatters) {
  // The stored chord moves to the front and is dropped from its usual place between Ctrl + Alt and
  // Ctrl + Alt + F9, which leaves six entries.
  EXPECT_EQ(display_all(dictation_hotkey_candidates({{"Ctrl", "Alt"}, "F8"})),
            "Ctrl + Alt + F8 | Ctrl + Win | Ctrl + Alt | Ctrl + Alt + F9 | Ctrl + Shift + Space | Alt + Shift + Space");
  // The default is Ctrl + Win, itself the first fallback, so it is listed once: six entries, not
  // seven.
  EXPECT_EQ(dictation_hotkey_candidates(config::default_dictation_binding()).size(), 6u);
  // Duplicates are found by the stored spelling, not by the keys meant: Alt + Ctrl and Ctrl + Alt
  // both stay, which makes seven.
  EXPECT_EQ(display_all(dictation_hotkey_candidates({{"Alt", "Ctrl"}, ""})),
            "Alt + Ctrl | Ctrl + Win | Ctrl + Alt | Ctrl + Alt + F8 | Ctrl + Alt + F9 | Ctrl + Shift + Space | Alt + Shift + Space");
}

TEST_F(HotkeyStartup, RuntimeStartsOnFirstSuccessAndRebindsAfterwards) {
  HotkeyRuntime& runtime = *state->hotkey_runtime;
  // Has to come before the first attempt, which is then refused because the chord is held
  // elsewhere.
  vd::register_foreign_hotkey(win32::MOD_CONTROL | win32::MOD_ALT, win32::VK_F8);
  EXPECT_EQ(runtime.register_binding({{"Ctrl", "Alt"}, "F8"}).error().display(), kTaken);
  // A refused first binding leaves the runtime unstarted, and the same object can still be started
  // by the next call.
  EXPECT_FALSE(runtime.started());

  ASSERT_TRUE(runtime.register_binding({{"Ctrl", "Alt"}, "F9"}));
  EXPECT_TRUE(runtime.started());
  expect_dictation_chord_works({win32::VK_CONTROL, win32::VK_MENU, win32::VK_F9});

  // A key name that cannot be parsed must not cost the user the working hotkey: the call fails and
  // the chord bound before still answers.
  EXPECT_EQ(runtime.register_binding({{"Ctrl", "Alt"}, "Foo"}).error().display(), "invalid hotkey spec: unknown key: 'Foo'");
  expect_dictation_chord_works({win32::VK_CONTROL, win32::VK_MENU, win32::VK_F9});

  ASSERT_TRUE(runtime.register_binding({{"Ctrl", "Shift"}, "Space"}));
  expect_dictation_chord_works({win32::VK_CONTROL, win32::VK_SHIFT, win32::VK_SPACE});
}

TEST_F(HotkeyStartup, ForwardersJoinTheHotkeysIntoOneChannel) {
  ASSERT_TRUE(state->hotkey_runtime->register_binding({{"Ctrl", "Alt"}, "F9"}));
  auto toggle = kestavion_hotkey::ToggleHotkeyController::spawn(HotkeyConfig{{"Ctrl", "Alt"}, "T"});
  spawn_forwarder_thread(ForwarderKind::Toggle, *toggle.take_event_receiver(), hotkey_sender);
  // The toggle hotkey appears on the desktop some time after spawn returns; a T tapped before then
  // would be missed.
  ASSERT_TRUE(vd::wait_until([] { return vd::find_hotkey(kestavion_hotkey::kToggleHotkeyId).has_value(); }));

  vd::press_chord({win32::VK_CONTROL, win32::VK_MENU, win32::VK_F9});
  EXPECT_EQ(hotkey_events.recv_for(5s), HotkeyEvent::Pressed);
  // Ctrl and Alt are still held from the dictation chord, so the T alone completes Ctrl + Alt + T,
  // and Toggle arrives between Pressed and Released.
  vd::tap('T');
  EXPECT_EQ(hotkey_events.recv_for(5s), HotkeyEvent::Toggle);
  vd::release_chord({win32::VK_CONTROL, win32::VK_MENU, win32::VK_F9});
  EXPECT_EQ(hotkey_events.recv_for(5s), HotkeyEvent::Released);
  // Silence afterwards shows that no event was delivered twice.
  EXPECT_EQ(hotkey_events.recv_for(200ms), std::nullopt);
}

// The stored binding on the virtual desktop: kept when it registers, else the first fallback that
// does (a modifier-only chord cannot be refused), saved and reported.
TEST_F(HotkeyStartup, StoredBindingOrFallbackOnTheDesktop) {
  struct Case {
    const char* name;
    HotkeyConfig stored;
    bool taken;  // the stored chord is held by another program
    // Also selects the checks below: nullopt expects the stored binding to be kept and nothing
    // saved, a text expects the fallback.
    std::optional<std::string> warning;
  };
  // In the last case nobody holds X: a key without modifiers is refused too, and the user gets the
  // same "bereits belegt" text.
  const Case cases[] = {
      {"default", config::default_dictation_binding(), false, std::nullopt},
      {"free standard chord", {{"Ctrl", "Alt"}, "F8"}, false, std::nullopt},
      {"taken", {{"Ctrl", "Shift"}, "A"}, true,
       "Der konfigurierte Hotkey Ctrl + Shift + A war bereits belegt. Kestavion verwendet vorübergehend Ctrl + Win."},
      {"no modifiers", {{}, "X"}, false,
       "Der konfigurierte Hotkey X war bereits belegt. Kestavion verwendet vorübergehend Ctrl + Win."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without hotkey threads, held chords or a config file; otherwise the
    // fallback saved by one case would become the stored binding of the next.
    quit_hotkey_threads();
    vd::reset();
    std::filesystem::remove(file("config.toml"));
    // The default is not written, so this case also covers loading without a config file.
    if (c.stored != config::default_dictation_binding()) {
      ASSERT_TRUE(config::update_config([&](config::AppConfig& cfg) { cfg.hotkeys.dictation = c.stored; }));
    }
    // Must name the same chord as the stored binding of the "taken" case.
    if (c.taken) vd::register_foreign_hotkey(win32::MOD_CONTROL | win32::MOD_SHIFT, 'A');
    // Taken after the stored binding is written and before registration, so that any later save
    // shows up as a difference.
    const std::string before = read("config.toml");
    logs.clear();

    auto [tx, rx] = kestavion_base::make_channel<HotkeyEvent>();
    HotkeyRuntime runtime(tx);
    HotkeyStatus status;
    auto cfg = config::load_config();
    // Changes cfg in place on a fallback, which is why both the object and the reloaded file are
    // checked below.
    const auto outcome = register_dictation_hotkey_with_fallback(cfg, runtime);
    record_dictation_hotkey_outcome(outcome, status);

    EXPECT_EQ(status.snapshot(), (HotkeyStatusSnapshot{true, c.warning}));
    EXPECT_TRUE(runtime.started());
    if (c.warning) {
      EXPECT_EQ(outcome.kind, DictationHotkeyOutcome::Kind::Fallback);
      EXPECT_EQ(cfg.hotkeys.dictation, config::default_dictation_binding());
      EXPECT_EQ(config::load_config().hotkeys.dictation, config::default_dictation_binding());
      const auto records = logs.records();
      const auto line = std::ranges::find_if(records, [](const auto& r) { return r.message == "dictation hotkey fallback activated"; });
      ASSERT_NE(line, records.end());
      EXPECT_EQ(line->field("message"), c.warning);
    } else {
      EXPECT_EQ(outcome.kind, DictationHotkeyOutcome::Kind::Stored);
      EXPECT_EQ(read("config.toml"), before);  // nothing saved (no file at all for the default)
      const auto records = logs.records();
      EXPECT_TRUE(std::ranges::none_of(records, [](const auto& r) { return r.target == "kestavion_app"; }));
    }
  }
}

// The loop itself with a scripted registration: candidate order, the last error, the save.
TEST_F(HotkeyStartup, ScriptedRegistrationOutcomes) {
  std::vector<std::string> tried;
  // The winner is captured by value because the parameter is gone once the lambda is returned.
  // Each failure carries the number of its attempt, so the final message reveals which error was
  // kept.
  auto fail_until = [&](std::optional<std::string> winner) {
    return [&tried, winner](const HotkeyConfig& b) -> std::expected<void, HotkeyError> {
      tried.push_back(format_binding(b));
      if (winner && format_binding(b) == *winner) return {};
      return std::unexpected(HotkeyError::thread("no thread " + std::to_string(tried.size())));
    };
  };

  auto cfg = config::load_config();
  cfg.hotkeys.dictation = {{"Ctrl", "Alt"}, "F8"};
  // Set so that the check below can show that a fallback clears it.
  cfg.hotkey = HotkeyConfig{{"Alt"}, "Q"};
  auto outcome = register_dictation_hotkey_with_fallback(cfg, fail_until("Ctrl + Alt + F9"));
  // The search stops at the first success: the two Space chords after Ctrl + Alt + F9 are not
  // tried.
  EXPECT_EQ(tried, (std::vector<std::string>{"Ctrl + Alt + F8", "Ctrl + Win", "Ctrl + Alt", "Ctrl + Alt + F9"}));
  EXPECT_EQ(outcome.text, "Der konfigurierte Hotkey Ctrl + Alt + F8 war bereits belegt. Kestavion verwendet vorübergehend Ctrl + Alt + F9.");
  EXPECT_EQ(cfg.hotkeys.dictation, (HotkeyConfig{{"Ctrl", "Alt"}, "F9"}));
  EXPECT_FALSE(cfg.hotkey.has_value());
  EXPECT_EQ(config::load_config().hotkeys.dictation, (HotkeyConfig{{"Ctrl", "Alt"}, "F9"}));

  // Restarts the attempt numbers as well, since the error text uses the size of this list.
  tried.clear();
  HotkeyStatus status;
  // An earlier text that the outcome has to replace.
  status.set("alt");
  cfg.hotkeys.dictation = {{"Ctrl", "Shift"}, "B"};
  outcome = register_dictation_hotkey_with_fallback(cfg, fail_until(std::nullopt));
  // Ctrl + Shift + B is not among the six fallbacks, so one stored chord and six fallbacks are
  // tried; the warning therefore ends in "no thread 7", the last error.
  EXPECT_EQ(tried.size(), 7u);
  EXPECT_EQ(outcome.kind, DictationHotkeyOutcome::Kind::None);
  record_dictation_hotkey_outcome(outcome, status);
  const std::string warning =
      "Kein globaler Hotkey konnte registriert werden. Die App startet trotzdem, aber Diktat ist erst nach einer freien "
      "Tastenkombination aktiv. Ursache: thread setup failed: no thread 7";
  EXPECT_EQ(status.snapshot(), (HotkeyStatusSnapshot{false, warning}));
  EXPECT_TRUE(logs.contains(klog::Level::Warn, "dictation hotkey unavailable at startup", "kestavion_app"));

  // A fallback that cannot be saved still counts for this run.
  kestavion_platform::env::ScopedEnv no_folder(
      {{"KESTAVION_DATA_DIR", std::nullopt}, {"APPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}});
  tried.clear();
  outcome = register_dictation_hotkey_with_fallback(cfg, fail_until("Ctrl + Win"));
  record_dictation_hotkey_outcome(outcome, status);
  // The same status reported failure just before, so this also shows that a later success
  // overrides it, even though the save failed.
  EXPECT_TRUE(status.snapshot().registered);
  const auto records = logs.records();
  const auto line = std::ranges::find_if(records, [](const auto& r) { return r.message == "fallback hotkey could not be persisted"; });
  ASSERT_NE(line, records.end());
  EXPECT_EQ(line->field("error"), "APPDATA nicht gesetzt");
}
