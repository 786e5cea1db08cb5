// app_info and the key-binding commands with live hotkey threads on the virtual desktop.
#include "hotkey_fixture.hpp"

using namespace app_test;
namespace config = kestavion_core::config;
using kestavion_hotkey::PasteLastHotkeyController;
using kestavion_hotkey::ToggleHotkeyController;

namespace {

// The base constructor runs first, so threads of earlier tests are gone and the desktop is reset
// before the two threads here start. The base destructor ends them again.
class HotkeyCommands : public HotkeyFixture {
 protected:
  HotkeyCommands() {
    // Both threads start without a hotkey, so any toggle or paste-last hotkey a test finds was
    // registered by a command. No push-to-talk thread is started here; a dictation binding does
    // that.
    state->toggle_hotkey = std::make_shared<ToggleHotkeyController>(ToggleHotkeyController::spawn(std::nullopt));
    state->paste_last_hotkey = std::make_shared<PasteLastHotkeyController>(PasteLastHotkeyController::spawn(std::nullopt));
    // Waits until both threads are visible by name, because `quit_hotkey_threads` finds its
    // targets through that same list.
    EXPECT_TRUE(vd::wait_until([] { return vd::find_thread("kv-hk-toggle") && vd::find_thread("kv-hk-paste"); }));
  }

  // Builds the object form of the argument. Taking the modifiers as a vector makes an empty list
  // arrive as `[]` rather than null, which the reader would refuse before the binding checks.
  static json request(const char* action, std::vector<std::string> modifiers, const char* key) {
    return {{"request", {{"action", action}, {"modifiers", modifiers}, {"key", key}}}};
  }

  // Polls, because the registration belongs to another thread. The key is compared as well as the
  // id, since an older binding could still be registered under the same id; the modifiers are not
  // compared.
  static bool has_hotkey(int id, win32::UINT vk) {
    return vd::wait_until([&] {
      const auto h = vd::find_hotkey(id);
      return h && h->vk == vk;
    });
  }
};

}  // namespace

TEST_F(HotkeyCommands, AppInfoAndTheStoredBindings) {
  // With no dictation hotkey registered yet, the name shown comes from the default configuration.
  // The last piece uses the raw-string delimiter `j` because the model name ends in a parenthesis
  // followed by a quote, which would close a plain raw string.
  EXPECT_EQ(answer("app_info"),
            R"({"version":"0.7.2","hotkey":"Ctrl + Win","hotkey_registered":false,"hotkey_warning":null,)"
            R"j("stt_model":"Voxtral Mini (Mistral Cloud)"})j");
  state->hotkey_status->store({false, "Kein globaler Hotkey"});
  EXPECT_EQ(call("app_info").value()["hotkey_warning"], "Kein globaler Hotkey");
  EXPECT_EQ(answer("get_hotkey"), R"({"modifiers":["Ctrl","Win"],"key":""})");
  EXPECT_EQ(answer("get_hotkeys"),
            R"({"dictation":{"modifiers":["Ctrl","Win"],"key":""},"dictation_toggle":{"modifiers":["Ctrl","Shift"],"key":""},)"
            R"("cancel":{"modifiers":["Ctrl","Alt"],"key":"Esc"},"persona_slot_1":{"modifiers":["Ctrl","Alt"],"key":"F1"},)"
            R"("persona_slot_2":{"modifiers":["Ctrl","Alt"],"key":"F2"},"persona_slot_3":{"modifiers":["Ctrl","Alt"],"key":"F3"},)"
            R"("persona_slot_4":{"modifiers":["Ctrl","Alt"],"key":"F4"},"paste_last_transcript":{"modifiers":["Ctrl","Alt"],"key":"V"}})");
  // The defaults are supplied in memory: reading them must not create the file.
  EXPECT_FALSE(std::filesystem::exists(file("config.toml")));
}

// Refusals change no hotkey and write nothing.
TEST_F(HotkeyCommands, Refusals) {
  // Writes a file first, so that "nothing written" can be checked by comparing its text before and
  // after.
  ASSERT_TRUE(config::save_config(config::AppConfig{}));
  const std::string before = read("config.toml");
  // Another owner holds Ctrl + Alt + F8, so the two F8 rows pass every check of the binding and
  // fail only at the registration itself.
  vd::register_foreign_hotkey(win32::MOD_CONTROL | win32::MOD_ALT, win32::VK_F8);
  struct Case {
    const char* command;
    json args;
    std::string expected;
  };
  // The order of checks shows in the rows: `nope` without modifiers is refused for the modifiers,
  // not for the unknown action. `Dictation` with a valid chord gets as far as the action check and
  // fails there, because action names are case-sensitive.
  const Case cases[] = {
      {"set_hotkey_binding", request("cancel", {"Ctrl"}, ""),
       "Hotkeys ohne Haupttaste benötigen mindestens zwei Modifikatoren, zum Beispiel Ctrl + Win."},
      {"set_hotkey_binding", request("Dictation", {"Ctrl", "Alt"}, "X"), "Unbekannte Hotkey-Aktion: 'Dictation'."},
      {"set_hotkey_binding", request("nope", {}, "X"), "Mindestens ein Modifikator erforderlich."},
      {"set_hotkey_binding", request("dictation_toggle", {"Ctrl", "Alt"}, "Foo"),
       "Ungültiger Tastenname: 'Foo'. Erlaubt: Buchstaben (A-Z), Ziffern (0-9), F1-F12, Space, Esc, Tab, Enter."},
      {"set_hotkey", {{"modifiers", {"Hyper"}}, {"key", "X"}}, "Ungültiger Modifikator: 'Hyper'. Erlaubt: Ctrl, Alt, Shift, Win."},
      {"set_hotkey", {{"modifiers", {"Ctrl", "Alt"}}, {"key", "F8"}},
       "Hotkey konnte nicht registriert werden: failed to register hotkey: RegisterHotKey: Die Zugriffstaste ist bereits registriert. (0x80070581)"},
      {"set_hotkey_binding", request("dictation", {"Ctrl", "Alt"}, "F8"),
       "Hotkey konnte nicht registriert werden: failed to register hotkey: RegisterHotKey: Die Zugriffstaste ist bereits registriert. (0x80070581)"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.command, c.args), "ERR:" + c.expected) << c.args.dump();
  EXPECT_EQ(read("config.toml"), before);
  EXPECT_EQ(answer("get_hotkey"), R"({"modifiers":["Ctrl","Win"],"key":""})");
  EXPECT_FALSE(vd::find_hotkey(kestavion_hotkey::kToggleHotkeyId).has_value());
  // A failed registration must not be recorded either: the status still equals a freshly made one.
  EXPECT_EQ(state->hotkey_status->snapshot(), HotkeyStatusSnapshot{});
}

TEST_F(HotkeyCommands, DictationBindingIsMadeLiveStoredAndClearsTheWarning) {
  state->hotkey_status->store({false, "Kein globaler Hotkey"});
  // A warning was planted before this call, so the cleared status below is the work of the
  // command.
  EXPECT_EQ(answer("set_hotkey", {{"modifiers", {"Ctrl", "Alt"}}, {"key", "F9"}}), "null");
  // Presses the chord instead of only looking up the registration, so the whole path to the event
  // channel is covered. The helper also waits for the thread to finish its pass, so that the next
  // chord is not swallowed.
  expect_dictation_chord_works({win32::VK_CONTROL, win32::VK_MENU, win32::VK_F9});
  EXPECT_EQ(state->hotkey_status->snapshot(), (HotkeyStatusSnapshot{true, std::nullopt}));
  EXPECT_EQ(answer("get_hotkey"), R"({"modifiers":["Ctrl","Alt"],"key":"F9"})");
  EXPECT_TRUE(logs.contains(klog::Level::Info, "diktat-hotkey updated and persisted", "kestavion_app::commands"));

  // Plants a new warning, so that the second command has to clear one as well and cannot pass on
  // the result of the first.
  state->hotkey_status->store({true, "alt"});
  EXPECT_EQ(answer("set_hotkey_binding", request("dictation", {"Ctrl", "Shift"}, "Space")), "null");
  expect_dictation_chord_works({win32::VK_CONTROL, win32::VK_SHIFT, win32::VK_SPACE});
  EXPECT_EQ(call("app_info").value()["hotkey"], "Ctrl + Shift + Space");
  EXPECT_EQ(call("app_info").value()["hotkey_warning"], nullptr);
}

TEST_F(HotkeyCommands, OtherActionsAreRegisteredOnTheirThreadsOrOnlyStored) {
  // This status has to survive to the end of the test: bindings other than dictation must neither
  // clear the warning nor change the registered flag.
  state->hotkey_status->store({true, "Warnung"});
  EXPECT_EQ(answer("set_hotkey_binding", request("dictation_toggle", {"Ctrl", "Alt"}, "T")), "null");
  EXPECT_TRUE(has_hotkey(kestavion_hotkey::kToggleHotkeyId, 'T'));
  // The array form takes the fields in the order action, modifiers, key, and needs all three.
  EXPECT_EQ(answer("set_hotkey_binding", {{"request", json::array({"paste_last_transcript", {"Ctrl", "Alt"}, "P"})}}), "null");
  EXPECT_TRUE(has_hotkey(kestavion_hotkey::kPasteLastHotkeyId, 'P'));
  // A persona slot has no thread here, so its effect is checked through the stored file and the
  // log record.
  EXPECT_EQ(answer("set_hotkey_binding", request("persona_slot_2", {"Ctrl", "Alt"}, "F6")), "null");

  // A toggle binding without key clears the hotkey and is stored as sent, unchecked.
  EXPECT_EQ(answer("set_hotkey_binding", request("dictation_toggle", {}, "")), "null");
  // The thread removes the hotkey on its own time, so the test waits for it to disappear.
  EXPECT_TRUE(vd::wait_until([] { return !vd::find_hotkey(kestavion_hotkey::kToggleHotkeyId).has_value(); }));

  // Loaded again from the file, so the comparisons cover what was really stored.
  const auto hk = config::load_config().hotkeys;
  EXPECT_EQ(hk.dictation_toggle, (HotkeyConfig{{}, ""}));
  EXPECT_EQ(hk.paste_last_transcript, (HotkeyConfig{{"Ctrl", "Alt"}, "P"}));
  EXPECT_EQ(hk.persona_slot_2, (HotkeyConfig{{"Ctrl", "Alt"}, "F6"}));
  EXPECT_EQ(state->hotkey_status->snapshot(), (HotkeyStatusSnapshot{true, "Warnung"}));
  // None of these actions may start the push-to-talk runtime; only a dictation binding does.
  EXPECT_FALSE(state->hotkey_runtime->started());
  const auto records = logs.records();
  // Filtering by the `action` field singles out the persona binding among records that may carry
  // the same message.
  EXPECT_EQ(std::ranges::count_if(records, [](const auto& r) {
              return r.message == "hotkey binding updated and persisted" && r.field("action") == "persona_slot_2";
            }),
            1);
}

TEST_F(HotkeyCommands, GoneThreadsAndSaveErrors) {
  // The controllers stay in `state` while their threads are gone, so the commands reach them and
  // get an error back.
  quit_hotkey_threads();
  EXPECT_EQ(answer("set_hotkey_binding", request("dictation_toggle", {"Ctrl", "Alt"}, "T")),
            "ERR:Toggle-Hotkey konnte nicht registriert werden: thread setup failed: toggle hotkey thread has exited");
  // One modifier without a key is taken as a request to clear this hotkey, hence the text about
  // removing. For `cancel` the same chord is refused for having too few modifiers.
  EXPECT_EQ(answer("set_hotkey_binding", request("paste_last_transcript", {"Ctrl"}, "")),
            "ERR:Paste-Last-Hotkey konnte nicht entfernt werden: thread setup failed: paste-last hotkey thread has exited");
  // The thread is asked before anything is saved, so a failure there leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(file("config.toml")));

  // Removes every variable the data folder can come from until the end of the test, so that saving
  // fails.
  kestavion_platform::env::ScopedEnv no_folder(
      {{"KESTAVION_DATA_DIR", std::nullopt}, {"APPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}});
  // `cancel` needs no thread and the chord is valid, so this error can only come from saving.
  EXPECT_EQ(answer("set_hotkey_binding", request("cancel", {"Ctrl", "Alt"}, "Q")), "ERR:APPDATA nicht gesetzt");
  EXPECT_EQ(answer("set_hotkey", {{"modifiers", {"Ctrl", "Alt"}}, {"key", "F9"}}), "ERR:APPDATA nicht gesetzt");
  // The new hotkey is live while the file keeps the old one; the status is not touched.
  EXPECT_TRUE(state->hotkey_runtime->started());
  // The status is updated only after a successful save, so it still has its initial value.
  EXPECT_EQ(state->hotkey_status->snapshot(), HotkeyStatusSnapshot{});
}
