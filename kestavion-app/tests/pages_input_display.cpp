// The pages in the program's own window (WebKitGTK on a private X display from
// scripts/with-xvfb.sh), driven by real input: X key and pointer events through XTest (and xdotool
// for typed text), which GTK hands to the web view as on a desktop. What the engine decides is
// checked here: the Win key in the hotkey editor, the focus in an open dialog, Enter in the
// wizard's password prompt, the form validation's text, layout at the window's sizes, selection of
// the brand images, the title bar's hover after the window comes back, and the clipboard.
//
// Every test leaves pictures (PNG) of the screens it checked under the build folder's test-results/.
#include <gtest/gtest.h>

#include <fstream>

#include "kestavion_testing/fake_account_server.hpp"
#include "kestavion_testing/real_desktop.hpp"
#include "signed_in_program.hpp"
// Last: Xlib's macros (None, Status, Bool, ...) must not reach the headers above.
#include "x_desktop.hpp"
#include "x_screenshot.hpp"

using namespace app_e2e;
using kestavion_testing::real_desktop::run;
using x_desktop::XDesktop;

namespace {

constexpr const char* kNeedModifier = "Mindestens ein Modifikator erforderlich (Strg, Alt, Umschalt, Win).";
constexpr const char* kStored = "Hotkey gespeichert und sofort aktiv.";

// A JS text literal.
std::string js(const std::string& text) { return Json(text).dump(); }

class PagesInput : public ::testing::Test {
 protected:
  // The centre of the first element matching `selector` (with exactly the text `text`, when given),
  // on the screen; scrolled into view first.
  std::optional<std::pair<int, int>> centre(NativeProgram& p, const std::string& selector, const std::string& text = "") {
    const auto at = p.eval("main", "const e = [...document.querySelectorAll(" + js(selector) + ")].find((e) => " +
                                       js(text) + " === '' || e.textContent.trim() === " + js(text) + ");" +
                                       "if (!e) return null; e.scrollIntoView({block: 'nearest'});" +
                                       "const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];");
    if (!at.is_array()) return std::nullopt;
    const auto g = x_.geometry(p.xid("main"));
    return std::pair{g.x + static_cast<int>(at[0].get<double>()), g.y + static_cast<int>(at[1].get<double>())};
  }

  // The first element matching `selector` on the screen, without its outermost pixel.
  std::optional<x_desktop::Geometry> rect(NativeProgram& p, const std::string& selector) {
    const auto r = p.eval("main", "const r = document.querySelector(" + js(selector) +
                                      ")?.getBoundingClientRect(); return r ? [r.x, r.y, r.width, r.height] : null;");
    if (!r.is_array()) return std::nullopt;
    const auto g = x_.geometry(p.xid("main"));
    return x_desktop::Geometry{.x = g.x + static_cast<int>(r[0].get<double>()) + 1,
                               .y = g.y + static_cast<int>(r[1].get<double>()) + 1,
                               .width = static_cast<unsigned>(r[2].get<double>()) - 2,
                               .height = static_cast<unsigned>(r[3].get<double>()) - 2};
  }

  // A click of the primary button on that element, once it is there.
  void click(NativeProgram& p, const std::string& selector, const std::string& text = "") {
    std::optional<std::pair<int, int>> at;
    ASSERT_TRUE(eventually([&] { return (at = centre(p, selector, text)).has_value(); })) << selector << " " << text;
    x_.click(at->first, at->second);
  }

  // A click into the first field matching `selector`, once it has the focus.
  void click_into(NativeProgram& p, const std::string& selector) {
    click(p, selector);
    ASSERT_TRUE(eventually([&] {
      return p.eval("main", "return document.activeElement === document.querySelector(" + js(selector) + ");") == true;
    })) << selector;
  }

  // The text of the first element matching `selector`, or null.
  Json text_of(NativeProgram& p, const std::string& selector) {
    return p.eval("main", "return document.querySelector(" + js(selector) + ")?.textContent.trim() ?? null;");
  }

  void type(const std::string& text) {
    ASSERT_EQ(run({"xdotool", "type", "--delay", "30", text}).exit_code, 0);
  }

  void screenshot(const std::string& name) { x_desktop::keep_screenshot(x_.display(), name); }

  kestavion_testing::TempDir dir_{"kv-pages-input"};
  XDesktop x_;
};

// The login screen under an English desktop (LANG=C) at the window's smallest size: the link row
// has no dangling separator, the wordmark is not drawn selected by a select-all, the long refusal
// text leaves the card's top and the footer reachable (the column starts at the top and scrolls),
// and the e-mail field's hint is German.
TEST_F(PagesInput, LoginScreenAtTheSmallestSize) {
  NativeProgram p(dir_, {.env = {{"LC_ALL", "C"}, {"LANG", "C"}, {"LANGUAGE", std::nullopt}}});
  ASSERT_TRUE(p.ready()) << p.log();
  kestavion_testing::FakeSyncServer sync(p.api());
  kestavion_testing::FakeAccountServer accounts(p.api(), sync);
  accounts.add_account({.email = "neu@beispiel.de", .password = "Passwort 1", .verified = false});
  ASSERT_TRUE(eventually([&] { return p.page_ready("main") && text_of(p, ".login__title") == "Schön, dass du da bist"; }, 60s))
      << p.log();
  const auto main = p.xid("main");
  ASSERT_TRUE(eventually([&] { return x_.active_window() == main; }));
  x_.resize(main, 800, 560);
  ASSERT_TRUE(eventually([&] { return p.eval("main", "return [innerWidth, innerHeight];") == Json{800, 560}; }));

  // The link row: the separator shows only between links on one line.
  EXPECT_EQ(p.eval("main",
                   "const [a, dot, b] = document.querySelector('.login__links').children;"
                   "return dot.offsetParent === null || a.getBoundingClientRect().top === b.getBoundingClientRect().top;"),
            true);

  // Select all (Ctrl+A with the focus on the page): the title's text shows as selected, the
  // wordmark is drawn as before.
  const auto title = rect(p, ".login__title");
  const auto mark = rect(p, ".login__mark img");
  ASSERT_TRUE(title && mark);
  const auto mark_before = x_.pixels(mark->x, mark->y, mark->width, mark->height);
  const auto title_before = x_.pixels(title->x, title->y, title->width, title->height);
  const auto g = x_.geometry(main);
  // The click on the page's background is handled before the keys go out (the engine may take a
  // key ahead of a click sent just before it).
  p.eval("main", "window.__kvUp = false; addEventListener('mouseup', () => (window.__kvUp = true), {once: true}); return true;");
  x_.click(g.x + 20, g.y + 200);
  ASSERT_TRUE(eventually([&] { return p.eval("main", "return window.__kvUp;") == true; }));
  x_.chord({"Control_L", "a"});
  ASSERT_TRUE(eventually([&] { return x_.pixels(title->x, title->y, title->width, title->height) != title_before; }, 10s));
  EXPECT_TRUE(x_.pixels(mark->x, mark->y, mark->width, mark->height) == mark_before) << "the wordmark is drawn selected";
  screenshot("login-select-all");

  // A refused login with the long text.
  click_into(p, "input[type=email]");
  type("neu@beispiel.de");
  click_into(p, "input[type=password]");
  type("Passwort 1");
  x_.tap("Return");
  ASSERT_TRUE(eventually([&] {
    return text_of(p, ".login__error") == "Bitte bestätige zuerst deine E-Mail-Adresse (Link in der Willkommens-Mail).";
  })) << p.log();
  screenshot("login-refused-800x560");
  // Scrolled to the top the card's top is in view, scrolled to the end the footer is.
  EXPECT_EQ(p.eval("main",
                   "const login = document.querySelector('.login'); login.scrollTop = 0;"
                   "const top = login.getBoundingClientRect().top;"
                   "const card = document.querySelector('.login__card').getBoundingClientRect().top;"
                   "login.scrollTop = login.scrollHeight;"
                   "const footer = document.querySelector('.login__footer').getBoundingClientRect().bottom;"
                   "login.scrollTop = 0;"
                   "return [card >= top, footer <= innerHeight];"),
            (Json{true, true}));

  // The engine's validation stops a text that is no e-mail address, with a German hint.
  const auto logins = p.api().count(kestavion_testing::FakeAccountServer::kLogin);
  click_into(p, "input[type=email]");
  x_.chord({"Control_L", "a"});
  type("kein-zeichen");
  x_.tap("Return");
  EXPECT_TRUE(eventually([&] {
    return p.eval("main", "return document.querySelector('input[type=email]').validationMessage;") ==
           "Bitte gib eine gültige E-Mail-Adresse ein, zum Beispiel du@beispiel.de.";
  }, 5s)) << p.eval("main", "const e = document.querySelector('input[type=email]'); return [e.value, e.validationMessage];");
  screenshot("login-email-hint");
  EXPECT_EQ(p.api().count(kestavion_testing::FakeAccountServer::kLogin), logins);
}

// The hotkey editor takes the Win key as WebKitGTK reports it ("Super", no modifier flag): Ctrl +
// Win + J and Ctrl + Win are stored as such, a letter alone is refused. The history page's copy
// lands on the X clipboard. The close button is not left red when the window comes back.
TEST_F(PagesInput, HotkeysHistoryCopyAndTheCloseButton) {
  const auto data = dir_.path() / "Kestavion";
  std::filesystem::create_directories(data);
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  std::ofstream(data / "history.jsonl")
      << R"({"timestamp_ms":1767225600000,"profile_id":"standard","profile_name":"Standard",)"
      << R"("raw_text":"Hallo aus dem Verlauf","rewritten_text":"","audio_duration_s":1.5})" << '\n';
  SignedInProgram s(dir_, {.data_dir = data});
  ASSERT_TRUE(s.ready()) << s.program().log();
  auto& p = s.program();
  const auto main = p.xid("main");
  ASSERT_TRUE(eventually([&] { return x_.active_window() == main; }));

  // History: the copy button puts the text on the desktop's clipboard.
  click(p, ".nav-item", "Verlauf");
  click(p, ".history-entry button", "Kopieren");
  EXPECT_TRUE(eventually([&] { return run({"xclip", "-o", "-selection", "clipboard"}).out == "Hallo aus dem Verlauf"; }))
      << run({"xclip", "-o", "-selection", "clipboard"}).out;
  EXPECT_TRUE(eventually([&] { return text_of(p, ".history-entry button") == "Kopiert"; }));

  // Hotkeys.
  click(p, ".nav-item", "Einstellungen");
  // The stored push-to-talk binding as [modifiers, key].
  auto dictation = [&] {
    const auto b = s.command("get_hotkeys")["value"]["dictation"];
    return Json{b["modifiers"], b["key"]};
  };
  // "+Super_L" presses the key, "-Super_L" lets it go.
  auto record = [&](const std::vector<std::string>& keys) {
    click(p, "[data-testid=hotkey-dictation] button", "Ändern");
    EXPECT_TRUE(eventually([&] { return text_of(p, "[data-testid=hotkey-dictation] .hotkeys__hint") == "Tastenkombination drücken ..."; }));
    for (const auto& k : keys) x_.key(k.substr(1).c_str(), k[0] == '+');
  };
  record({"+Control_L", "+Super_L", "+j", "-j", "-Super_L", "-Control_L"});
  EXPECT_TRUE(eventually([&] { return text_of(p, "[role=status]") == kStored; })) << p.log();
  EXPECT_EQ(dictation(), (Json{{"Ctrl", "Win"}, "J"}));
  screenshot("hotkeys-ctrl-win-j");

  record({"+Control_L", "+Super_L", "-Super_L", "-Control_L"});
  EXPECT_TRUE(eventually([&] { return dictation() == Json{{"Ctrl", "Win"}, ""}; })) << p.log();
  EXPECT_TRUE(eventually([&] { return text_of(p, "[role=status]") == kStored; }));

  record({"+j", "-j"});
  EXPECT_TRUE(eventually([&] { return text_of(p, "[role=alert]") == kNeedModifier; }));
  x_.tap("Escape");
  EXPECT_TRUE(eventually([&] { return text_of(p, "[data-testid=hotkey-dictation] .kv-kbd") == "Strg"; }));
  EXPECT_EQ(dictation(), (Json{{"Ctrl", "Win"}, ""}));

  // The close button, pressed: the window hides under the pointer, the pointer moves on, the
  // window comes back without the button's hover look.
  constexpr const char* kCloseColour =
      "return getComputedStyle(document.querySelector('.titlebar__button--close')).backgroundColor;";
  const auto close = centre(p, ".titlebar__button--close");
  ASSERT_TRUE(close);
  x_.pointer_to(close->first, close->second);
  const Json resting = "rgba(0, 0, 0, 0)";
  ASSERT_TRUE(eventually([&] { return p.eval("main", kCloseColour) != resting; })) << "no hover look";
  x_.button(1, true);
  x_.button(1, false);
  ASSERT_TRUE(eventually([&] { return !x_.geometry(main).viewable; })) << p.log();
  x_.pointer_to(5, 5);
  p.ctl().value(Json{{"op", "tray_menu"}, {"id", "show"}});
  ASSERT_TRUE(eventually([&] { return x_.geometry(main).viewable; }));
  EXPECT_TRUE(eventually([&] { return p.eval("main", kCloseColour) == resting; }, 5s)) << p.eval("main", kCloseColour);
  screenshot("close-button-after-show");
  // The hover look comes back as soon as the pointer is on the button again.
  x_.pointer_to(close->first - 3, close->second + 2);
  EXPECT_TRUE(eventually([&] { return p.eval("main", kCloseColour) != resting; }, 5s));
}

// The first-run wizard: Enter in the password prompt confirms; in the recovery-code dialog Tab
// and Shift+Tab stay inside the card and the rest of the window (the title bar included) is
// inert; the finish button of the last step is in view at the window's first size.
TEST_F(PagesInput, WizardDialogsKeepTheFocus) {
  SignedInProgram s(dir_, {.first_run_done = false});
  ASSERT_TRUE(s.ready()) << s.program().log();
  auto& p = s.program();
  ASSERT_TRUE(eventually([&] { return x_.active_window() == p.xid("main"); }));

  auto step = [&](const std::string& title, const std::string& button) {
    ASSERT_TRUE(eventually([&] { return text_of(p, ".wizard__title") == title; })) << title;
    click(p, ".wizard button", button);
  };
  step("Willkommen", "Los geht's");
  step("Diktier-Hotkey", "Überspringen");
  step("Wörterbuch synchronisieren", "Weiter");
  // The prompt's password field has the focus; Enter confirms.
  EXPECT_TRUE(eventually([&] {
    return p.eval("main", "return document.activeElement?.getAttribute('aria-label') ?? null;") == "Login-Passwort";
  })) << p.eval("main", "return document.activeElement?.outerHTML.slice(0, 200) ?? null;");
  click_into(p, ".modal__card input");
  type("Seiten-Passwort 1");
  x_.tap("Return");
  ASSERT_TRUE(eventually([&] { return text_of(p, ".recovery__title") == "Speichere deinen Wiederherstellungs-Code"; }))
      << p.eval("main", "return document.querySelector('.modal__card')?.innerText ?? null;");
  screenshot("wizard-recovery-code");

  // Where the focus is: "dialog: " and the element's text or kind when it is in the dialog's card
  // (marked when its focus ring does not show), else what it is.
  constexpr const char* kFocus = R"JS(
const card = document.querySelector('.modal__card'), a = document.activeElement;
if (!card.contains(a)) return a?.className || a?.tagName || 'nothing';
return 'dialog: ' + (a.textContent.trim() || a.type) + (a.matches(':focus-visible') ? '' : ' (no ring)');
)JS";
  // A key that moves the focus, once the focus has moved.
  auto move = [&](const std::vector<const char*>& keys) {
    const auto before = p.eval("main", kFocus);
    x_.chord(keys);
    Json now;
    EXPECT_TRUE(eventually([&] { return (now = p.eval("main", kFocus)) != before; }, 5s)) << before;
    return now.is_string() ? now.get<std::string>() : now.dump();
  };
  EXPECT_EQ(p.eval("main", "return document.activeElement?.textContent.trim();"), "Kopieren");
  // Round the card both ways with the focus ring showing, the check box included (WebKitGTK's own
  // Tab skips it), never out.
  std::vector<std::string> forth, back;
  for (int i = 0; i < 5; ++i) forth.push_back(move({"Tab"}));
  for (int i = 0; i < 5; ++i) back.push_back(move({"Shift_L", "Tab"}));
  EXPECT_EQ(forth, (std::vector<std::string>{"dialog: Speichern", "dialog: Drucken", "dialog: checkbox",
                                             "dialog: Kopieren", "dialog: Speichern"}));
  EXPECT_EQ(back, (std::vector<std::string>{"dialog: Kopieren", "dialog: checkbox", "dialog: Drucken",
                                            "dialog: Speichern", "dialog: Kopieren"}));
  EXPECT_EQ(p.eval("main", "return document.querySelector('.titlebar').closest('[inert]') !== null;"), true);

  // By the keyboard alone: tick the box, on to "Fertig", Enter.
  move({"Shift_L", "Tab"});
  x_.tap("space");
  ASSERT_TRUE(eventually([&] { return p.eval("main", "return document.querySelector('.recovery__check input').checked;") == true; }));
  EXPECT_EQ(move({"Tab"}), "dialog: Fertig");
  x_.tap("Return");
  ASSERT_TRUE(eventually([&] { return text_of(p, ".wizard__title") == "Welcher Stil passt zu dir?"; }));
  EXPECT_EQ(p.eval("main", "return document.querySelector('.titlebar').closest('[inert]') === null;"), true);
  EXPECT_TRUE(eventually([&] {
    return p.eval("main", "return document.querySelectorAll('.wizard__style').length;").get<int>() >= 4;
  }));
  screenshot("wizard-step-4-920x640");
  // The finish button lies in the window without scrolling.
  EXPECT_EQ(p.eval("main",
                   "const b = [...document.querySelectorAll('.wizard button')].find((e) => e.textContent.trim() === 'Fertig, loslegen');"
                   "const r = b.getBoundingClientRect(); return [innerHeight, document.querySelector('.wizard').scrollTop, r.bottom <= innerHeight];")[2],
            true);
}

}  // namespace
