// Foreground application detection against the virtual desktop, and the consistency of its tables.
#include "kestavion_context/win.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestavion_base/log.hpp"
#include "kestavion_base/utf.hpp"
#include "kestavion_context/app_tables.hpp"
#include "kestavion_platform/virtual_desktop.hpp"

namespace {

using namespace kestavion_context;
using namespace kestavion_platform::win32;
namespace vd = kestavion_platform::virtual_desktop;
namespace klog = kestavion_base::log;
using enum AppCategory;

// Must equal the target that the detection logs under, because only_record filters by it.
constexpr std::string_view kTarget = "kestavion_context::win";

// Fixture for tests that run the detection against the virtual desktop and read its log. The
// desktop is shared state reached through free functions, so it is reset before and after each
// test. The log capture is a member and therefore spans the whole test body; a loop over several
// cases has to clear it itself.
class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override { vd::reset(); }
  void TearDown() override { vd::reset(); }

  // Opens a process and one window belonging to it. Tests call the detection right afterwards
  // without choosing a foreground window, so they rely on the newly opened window being in front.
  // With protected_process set, OpenProcess is expected to fail for that process.
  static HWND open(std::u16string image_path, std::u16string title, bool protected_process = false) {
    const auto pid = vd::open_process({.image_path = std::move(image_path), .protected_process = protected_process});
    return vd::open_window({.pid = pid, .title = std::move(title)});
  }

  // The one record of the detection, which every path writes.
  klog::Record only_record() const {
    std::vector<klog::Record> mine;
    // Records from other log targets are skipped, so only the detection's own lines count towards
    // the expected one.
    for (auto& r : cap_.records()) {
      if (r.target == kTarget) mine.push_back(r);
    }
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return a record. The next line therefore handles an empty list itself, as front() on an
    // empty vector is undefined.
    EXPECT_EQ(mine.size(), 1u);
    return mine.empty() ? klog::Record{} : mine.front();
  }

  klog::ScopedCapture cap_;
};

// Pins each category's number and its two spellings. The numbers matter beyond this test: the
// title-table test compares them to check the order of the groups. The log spelling is what the
// detection writes into its log fields.
TEST(AppCategoryTest, Names) {
  const std::vector<std::tuple<AppCategory, int, std::string_view, std::string_view>> cases = {
      {Email, 0, "email", "Email"},      {SocialMedia, 1, "social_media", "SocialMedia"},
      {Code, 2, "code", "Code"},         {Editor, 3, "editor", "Editor"},
      {Browser, 4, "browser", "Browser"}, {Unknown, 5, "unknown", "Unknown"},
  };
  for (const auto& [category, value, name, log_name] : cases) {
    EXPECT_EQ(static_cast<int>(category), value);
    EXPECT_EQ(app_category_name(category), name);
    EXPECT_EQ(app_category_log_name(category), log_name);
  }
  // The failure cases below compare against DetectedContext{}, so its meaning is fixed here:
  // Unknown and no executable text.
  EXPECT_EQ(DetectedContext{}, (DetectedContext{Unknown, std::nullopt}));
}

// Runs path and title through the whole detection. The expected text also shows which route was
// taken: a bare name means the title was not used, a name with the title in parentheses means it
// was. PowerShell titled "Gmail" stays Code, since titles count only for browsers and the
// store-app host. "GMAIL – ÜBERSICHT" still matches although its Ü stays upper-case, because
// lowering touches ASCII letters only.
TEST_F(DetectTest, ExecutableAndTitleGiveTheCategory) {
  struct Case {
    std::u16string path;
    std::u16string title;
    std::string exe;
    AppCategory category;
  };
  const std::vector<Case> cases = {
      // Programs by executable; the title of a non-browser does not matter.
      {u"C:\\Program Files\\Microsoft Office\\root\\Office16\\WINWORD.EXE", u"Brief.docx - Word", "winword.exe", Editor},
      {u"C:\\Program Files\\Mozilla Thunderbird\\thunderbird.exe", u"Posteingang", "thunderbird.exe", Email},
      {u"C:\\Users\\a\\AppData\\Local\\Discord\\app-1.0\\Discord.exe", u"#general", "discord.exe", SocialMedia},
      {u"C:\\Users\\a\\AppData\\Local\\Programs\\Microsoft VS Code Insiders\\Code - Insiders.exe", u"main.rs",
       "code - insiders.exe", Code},
      {u"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", u"Gmail", "powershell.exe", Code},
      {u"C:\\Program Files\\LibreOffice\\program\\soffice.bin", u"", "soffice.bin", Editor},
      {u"C:\\Program Files\\SumatraPDF\\SumatraPDF.exe", u"", "sumatrapdf.exe", Editor},
      {u"C:\\Tools\\The Bat!.exe", u"", "the bat!.exe", Email},
      {u"C:\\Tools\\Unbekannt.EXE", u"Gmail", "unbekannt.exe", Unknown},
      {u"notepad.exe", u"", "notepad.exe", Editor},           // no separator: the whole path
      {u"/opt/Cursor/Cursor.exe", u"", "cursor.exe", Code},   // forward slashes count too
      {u"C:\\Apps\\Übersetzer.exe", u"", "Übersetzer.exe", Unknown},  // ASCII letters only are lowered
      // Browser tabs, refined by title.
      {u"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", u"Posteingang - Gmail",
       "chrome.exe (posteingang - gmail)", Email},
      {u"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", u"Gmail und GitHub - Google Chrome",
       "chrome.exe (gmail und github - google chrome)", Email},  // Email comes before Code
      {u"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", u"Neuer Tab - Google Chrome", "chrome.exe",
       Browser},
      {u"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", u"GMAIL – ÜBERSICHT",
       "chrome.exe (gmail – Übersicht)", Email},
      {u"C:\\Program Files\\Mozilla Firefox\\firefox.exe", u"WhatsApp — web.whatsapp.com — Mozilla Firefox",
       "firefox.exe (whatsapp — web.whatsapp.com — mozilla firefox)", SocialMedia},
      {u"C:\\Program Files\\Mozilla Firefox\\firefox.exe", u"Discord | #allgemein", "firefox.exe (discord | #allgemein)",
       SocialMedia},
      {u"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe", u"ChatGPT - Microsoft Edge",
       "msedge.exe (chatgpt - microsoft edge)", Code},
      {u"C:\\Program Files\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
       u"Fix parser · Pull Request #12 · acme/tool · GitHub - Brave", "brave.exe (fix parser · pull request #12 · acme/tool · github - brave)",
       Code},
      {u"C:\\Program Files\\Vivaldi\\Application\\vivaldi.exe", u"Stack Overflow - Vivaldi",
       "vivaldi.exe (stack overflow - vivaldi)", Code},
      {u"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", u"Protokoll - Google Docs",
       "chrome.exe (protokoll - google docs)", Editor},
      {u"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", u"paper.dropbox.com/doc/Plan",
       "chrome.exe (paper.dropbox.com/doc/plan)", Editor},
      {u"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", u"YouTube - Google Chrome", "chrome.exe",
       Browser},
      {u"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", u"", "chrome.exe", Browser},
      // The store-app host, by title.
      {u"C:\\Windows\\System32\\ApplicationFrameHost.exe", u"Microsoft Teams - Outlook",
       "applicationframehost.exe (microsoft teams - outlook)", SocialMedia},
      {u"C:\\Windows\\System32\\ApplicationFrameHost.exe", u"Mail - Outlook", "applicationframehost.exe (mail - outlook)",
       Email},
      {u"C:\\Windows\\System32\\ApplicationFrameHost.exe", u"Kurznotizen", "applicationframehost.exe (kurznotizen)",
       Editor},
      {u"C:\\Windows\\System32\\ApplicationFrameHost.exe", u"Rechner", "applicationframehost.exe (rechner)", Unknown},
      {u"C:\\Windows\\System32\\ApplicationFrameHost.exe", u"", "applicationframehost.exe", Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    // Each case starts from an empty desktop, so a window of the previous case cannot be the one
    // detected.
    vd::reset();
    open(c.path, c.title);
    EXPECT_EQ(detect_foreground_app(), (DetectedContext{c.category, c.exe}));
  }
  // A process handle left open by the detection just run would show up as a nonzero count.
  EXPECT_EQ(vd::open_process_handles(), 0u);
}

// Covers the log lines of detections that reach a category decision, Unknown included. All of them
// are Debug records carrying the pid; the lines written on failure are checked in the next test.
TEST_F(DetectTest, LogLinesOfEachPath) {
  struct Case {
    std::u16string path;
    std::u16string title;
    std::string message;
    // Only the fields listed are compared, so an additional field in a log line does not fail the
    // case. Titles are expected in lower case, as the detection logs the text it matched against.
    std::vector<std::pair<std::string, std::string>> fields;  // besides pid
  };
  const std::vector<Case> cases = {
      {u"C:\\x\\WINWORD.EXE", u"", "detected foreground app", {{"exe", "winword.exe"}, {"category", "Editor"}}},
      {u"C:\\x\\chrome.exe", u"Neuer Tab", "detected foreground app", {{"exe", "chrome.exe"}, {"category", "Browser"}}},
      {u"C:\\x\\chrome.exe",
       u"Gmail",
       "browser tab refined category",
       {{"exe", "chrome.exe"}, {"title", "gmail"}, {"refined", "Email"}}},
      {u"C:\\x\\ApplicationFrameHost.exe",
       u"WhatsApp",
       "uwp title matched",
       {{"exe", "applicationframehost.exe"}, {"title", "whatsapp"}, {"cat", "SocialMedia"}}},
      {u"C:\\x\\ApplicationFrameHost.exe",
       u"Fotos",
       "uwp title did not match any pattern",
       {{"exe", "applicationframehost.exe"}, {"title", "fotos"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    vd::reset();
    // Without this the records of earlier cases would pile up, and only_record would count two
    // from the second case on.
    cap_.clear();
    const HWND hwnd = open(c.path, c.title);
    // The virtual desktop hands out the process id, so it is read back from the window with the
    // same call the detection uses.
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    // The returned context is ignored here; the test above checks it.
    detect_foreground_app();
    const auto record = only_record();
    EXPECT_EQ(record.level, klog::Level::Debug);
    EXPECT_EQ(record.message, c.message);
    EXPECT_EQ(record.field("pid"), std::to_string(pid));
    for (const auto& [name, value] : c.fields) EXPECT_EQ(record.field(name), value) << name;
  }
}

// One case for each early return, plus a second way to make the path query fail. All give the
// default context, so only the log tells them apart: Warn for a failed path query, Debug for the
// others.
TEST_F(DetectTest, FailuresGiveUnknownWithoutExe) {
  struct Case {
    const char* name;
    // Runs after the reset and the clearing of the log, so it builds the complete desktop for its
    // case.
    std::function<void()> arrange;
    klog::Level level;
    std::string message;
    // Set only for the OpenProcess failure, the one line that logs an error text; none means the
    // field is not checked.
    std::optional<std::string> error;
  };
  // A desktop that would normally be detected as Editor, so in the cases using it the result comes
  // from the one thing they change afterwards.
  const auto word = [] { open(u"C:\\x\\winword.exe", u"Brief"); };
  // The overlong path has 3 + 251 + 6 = 260 units and needs 261 with its null, one more than the
  // detection's MAX_PATH buffer of 260 holds.
  const std::vector<Case> cases = {
      {"no foreground window", [&] { word(); vd::set_foreground(nullptr); }, klog::Level::Debug, "no foreground window",
       std::nullopt},
      {"window without process", [] { vd::open_window({.pid = 0, .title = u"Schatten"}); }, klog::Level::Debug,
       "foreground window has no pid", std::nullopt},
      {"protected process", [] { open(u"C:\\Windows\\System32\\lsass.exe", u"", true); }, klog::Level::Debug,
       "OpenProcess failed - likely protected process", "Zugriff verweigert (0x80070005)"},
      {"image path too long", [] { open(u"C:\\" + std::u16string(251, u'a') + u"\\x.exe", u""); }, klog::Level::Warn,
       "QueryFullProcessImageNameW failed", std::nullopt},
      {"image query fails", [&] { word(); vd::fail("QueryFullProcessImageNameW", ERROR_ACCESS_DENIED); },
       klog::Level::Warn, "QueryFullProcessImageNameW failed", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vd::reset();
    cap_.clear();
    c.arrange();
    EXPECT_EQ(detect_foreground_app(), DetectedContext{});
    const auto record = only_record();
    EXPECT_EQ(record.level, c.level);
    EXPECT_EQ(record.message, c.message);
    if (c.error) {
      EXPECT_EQ(record.field("error"), c.error);
      EXPECT_TRUE(record.field("pid").has_value());
    }
    EXPECT_EQ(vd::open_process_handles(), 0u);  // the handle is closed on every path
  }
}

// The other side of the overlong case above: 3 + 250 + 6 = 259 units plus the null fill the
// 260-unit buffer exactly, so the query succeeds and the name is still cut out correctly.
TEST_F(DetectTest, PathOfExactlyMaxPathMinusOneFits) {
  const std::u16string path = u"C:\\" + std::u16string(250, u'a') + u"\\x.exe";  // 259 units
  // Stops the test if the arithmetic is off, since a path of another length would no longer probe
  // the boundary.
  ASSERT_EQ(path.size(), 259u);
  open(path, u"");
  EXPECT_EQ(detect_foreground_app(), (DetectedContext{Unknown, "x.exe"}));
}

// Either call failing makes window_title return an empty string, so the title cannot refine
// anything. Both titles used here would otherwise match: the browser would become Email and the
// store-app host SocialMedia.
TEST_F(DetectTest, FailingTitleReadKeepsTheExecutableCategory) {
  for (const char* call : {"GetWindowTextLengthW", "GetWindowTextW"}) {
    SCOPED_TRACE(call);
    vd::reset();
    open(u"C:\\x\\chrome.exe", u"Posteingang - Gmail");
    vd::fail(call, ERROR_ACCESS_DENIED);
    EXPECT_EQ(detect_foreground_app(), (DetectedContext{Browser, "chrome.exe"}));

    // The second half builds its own desktop, so the failure is armed again after the reset.
    vd::reset();
    open(u"C:\\x\\ApplicationFrameHost.exe", u"WhatsApp");
    vd::fail(call, ERROR_ACCESS_DENIED);
    // The host has no record in the executable table, so without a title it ends as Unknown, under
    // its bare name.
    EXPECT_EQ(detect_foreground_app(), (DetectedContext{Unknown, "applicationframehost.exe"}));
  }
}

// A lone surrogate becomes U+FFFD while the text around it survives. The title 0xD800 followed by
// "Gmail" turns into U+FFFD and "gmail", which still contains the keyword and gives Email. The
// same conversion applies to the image path, as the case with a broken file name shows.
TEST_F(DetectTest, IllFormedUtf16IsReplacedNotFatal) {
  struct Case {
    std::u16string path;
    std::u16string title;
    DetectedContext expected;
  };
  const std::vector<Case> cases = {
      {u"C:\\x\\chrome.exe", u"\xD800Gmail", {Email, "chrome.exe (\uFFFDgmail)"}},
      {u"C:\\x\\chrome.exe", u"Tab \xDC00", {Browser, "chrome.exe"}},
      {u"C:\\x\\chrome.exe", u"\xDBFF", {Browser, "chrome.exe"}},
      {u"C:\\x\\ApplicationFrameHost.exe", u"Notes \xD83D", {Editor, "applicationframehost.exe (notes \uFFFD)"}},
      {u"C:\\Apps\\\xD800x.exe", u"", {Unknown, "\uFFFDx.exe"}},
      {u"C:\\Apps\\Kalender 📅.exe", u"", {Unknown, "kalender 📅.exe"}},
  };
  for (const auto& c : cases) {
    // Dereferences the expected text, so every case in this table needs one.
    SCOPED_TRACE(*c.expected.exe);
    vd::reset();
    open(c.path, c.title);
    EXPECT_EQ(detect_foreground_app(), c.expected);
  }
  vd::reset();
  // Calls window_title directly to show that it keeps upper-case letters, because lowering is the
  // detection's step, and that a proper surrogate pair such as the emoji passes through while the
  // lone 0xDFFF is replaced.
  const HWND hwnd = open(u"C:\\x\\a.exe", u"Grüße 😀 \xDFFF");
  EXPECT_EQ(window_title(hwnd), "Grüße 😀 \uFFFD");
}

// Uses no fixture, so it resets the desktop itself at the start and again at the end.
TEST(WindowTitleTest, EmptyWhenThereIsNoneOrItCannotBeRead) {
  vd::reset();
  // The window has no process, which does not matter here: window_title needs only the window
  // handle.
  const HWND hwnd = vd::open_window({.pid = 0, .title = u""});
  EXPECT_EQ(window_title(hwnd), "");
  EXPECT_EQ(window_title(nullptr), "");
  vd::set_title(hwnd, u"Titel");
  EXPECT_EQ(window_title(hwnd), "Titel");
  // The length call still succeeds, so this reaches the second check in window_title, where the
  // read itself returns nothing.
  vd::fail("GetWindowTextW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(window_title(hwnd), "");
  vd::reset();
}

// Calls the refinement with titles already in lower case, as the detection does. Nothing found is
// reported as nullopt rather than Browser, which leaves the caller's category in place.
TEST(RefineBrowserCategoryTest, EmptyOrUnmatchedTitleGivesNothing) {
  EXPECT_EQ(refine_browser_category(""), std::nullopt);
  EXPECT_EQ(refine_browser_category("neuer tab - google chrome"), std::nullopt);
  EXPECT_EQ(refine_browser_category("gmx - e-mail"), Email);          // "gmx " needs the blank
  EXPECT_EQ(refine_browser_category("gmxfoo"), std::nullopt);
  EXPECT_EQ(refine_browser_category("inbox - fastmail"), Email);
  EXPECT_EQ(refine_browser_category("discord"), std::nullopt);        // "discord -" / "discord |" need the separator
  EXPECT_EQ(refine_browser_category("GMAIL"), std::nullopt);          // callers pass the lower-case title
}

// Host names in titles match only as whole hosts (or their subdomains); the services' names stay
// plain substrings.
TEST(RefineBrowserCategoryTest, HostNamesMatchOnlyAsWholeHosts) {
  struct Case {
    std::string_view title;
    std::optional<AppCategory> category;
  };
  // "web.dev" contains "web.de", but the following "v" continues the label, so it is rejected;
  // "butterfly.io" fails likewise because letters run straight into "fly.io". A hyphen belongs to
  // the label too, hence "my-office.com" gives nothing. A dot in front is fine, making
  // "mail.web.de" a subdomain, and a slash or blank ends the host.
  const Case cases[] = {
      // A longer label after the host is another host.
      {"learn css | web.dev", std::nullopt},
      {"dev.tools", std::nullopt},
      {"mail.rumble.com", std::nullopt},
      // A longer label in front of it too.
      {"myweb.de", std::nullopt},
      {"butterfly.io - shop", std::nullopt},
      {"bayou.com", std::nullopt},
      {"hotmail.ru", std::nullopt},
      {"my-office.com", std::nullopt},
      {"fox.com", std::nullopt},
      // The host itself, with separators, a path, a subdomain or a further label.
      {"web.de", Email},
      {"web.de - e-mail-postfach", Email},
      {"posteingang (12) - mail.web.de", Email},
      {"mail.yandex.ru", Email},
      {"fly.io/docs/apps", Code},
      {"dev.to", Editor},
      {"x.com", SocialMedia},
      {"pro.x.com/i/deck", SocialMedia},
      {"github.com:443", Code},
      // Names are substrings as before.
      {"webex by cisco", SocialMedia},
      {"threema.webapp", SocialMedia},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.title));
    EXPECT_EQ(refine_browser_category(c.title), c.category);
  }
}

// The lookup is exact and the detection passes a lower-cased name, so a record with an upper-case
// ASCII letter could not be found. The fixed count makes adding or removing a record a deliberate
// change in two places.
TEST(AppTablesTest, ExecutableTableHoldsUniqueLowerCaseNames) {
  const auto table = executable_table();
  EXPECT_EQ(table.size(), 199u);
  std::set<std::string_view> seen;
  for (const auto& record : table) {
    SCOPED_TRACE(std::string(record.exe));
    // insert reports false for a name already seen; with two records for one executable, only one
    // category could be returned.
    EXPECT_TRUE(seen.insert(record.exe).second);
    EXPECT_EQ(kestavion_base::utf::ascii_lower(record.exe), record.exe);
    EXPECT_EQ(lookup_executable(record.exe), record.category);
    // The detection substitutes Unknown when the lookup finds nothing, so a record saying Unknown
    // would add nothing.
    EXPECT_NE(record.category, Unknown);
  }
  // The host runs many different apps, so its name alone gives no category and only its title can.
  EXPECT_EQ(lookup_executable("applicationframehost.exe"), std::nullopt);
  // The lookup does not lower its argument; that is the caller's duty, done in exe_name.
  EXPECT_EQ(lookup_executable("WINWORD.EXE"), std::nullopt);
}

// The first matching record wins, so the order of the browser table is part of its meaning. This
// test fixes the order of the groups and checks that no keyword is shadowed by an earlier group.
TEST(AppTablesTest, TitleTablesAreLowerCaseAndEveryKeywordReachesItsCategory) {
  EXPECT_EQ(store_app_title_table().size(), 13u);
  const auto browser = browser_title_table();
  // Asserted, because front() and back() below are undefined on an empty table.
  ASSERT_EQ(browser.size(), 220u);

  // Groups in the order Email, SocialMedia, Code, Editor; no Browser or Unknown records.
  for (std::size_t i = 1; i < browser.size(); ++i) {
    // Neighbours may be equal or rise: Email (0) before SocialMedia (1) passes, Code (2) before
    // SocialMedia (1) fails.
    EXPECT_LE(static_cast<int>(browser[i - 1].category), static_cast<int>(browser[i].category)) << i;
  }
  // As the numbers never fall, a first record of Email (0) and a last one of Editor (3) keep
  // everything between them within 0 to 3, which rules out Browser (4) and Unknown (5).
  EXPECT_EQ(browser.front().category, Email);
  EXPECT_EQ(browser.back().category, Editor);

  std::set<std::string_view> seen;
  for (const auto& record : browser) {
    SCOPED_TRACE(std::string(record.keyword));
    // The second of two equal keywords could never be reached, as the search stops at the first.
    EXPECT_TRUE(seen.insert(record.keyword).second);
    EXPECT_FALSE(record.keyword.empty());
    EXPECT_EQ(kestavion_base::utf::ascii_lower(record.keyword), record.keyword);
    // A title made of the keyword alone must land in the keyword's own group: no keyword of an
    // earlier group may hide inside it.
    EXPECT_EQ(refine_browser_category(record.keyword), record.category);
  }
  // Store-app titles are lowered before matching as well, so a keyword with an upper-case ASCII
  // letter would never match.
  for (const auto& record : store_app_title_table()) {
    EXPECT_EQ(kestavion_base::utf::ascii_lower(record.keyword), record.keyword);
  }
}

}  // namespace
