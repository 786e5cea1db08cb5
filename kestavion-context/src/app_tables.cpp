/*
 * Holds the program and title tables as compile-time arrays and answers questions about them.
 * Executable names are looked up through a hash index that the first lookup builds from its array.
 * The two title tables are handed out as spans for the caller to walk from the front, asking
 * title_matches about each row, so their row order is part of the result. Comparisons work on
 * bytes without case folding, so names and titles must be lower-cased before they get here. Static
 * assertions tie the array sizes to the number of rows per category.
 */
#include "kestavion_context/app_tables.hpp"

#include <array>
#include <cstddef>
#include <string_view>
#include <unordered_map>

namespace kestavion_context {

namespace {

using enum AppCategory;

// Terminals, shells and chat assistants count as Code; PDF readers as Editor.
constexpr std::array<ExecutableRecord, 199> kExecutables = {{
    // Email
    {"outlook.exe", Email}, {"olk.exe", Email}, {"hxoutlook.exe", Email}, {"thunderbird.exe", Email},
    {"betterbird.exe", Email}, {"hxmail.exe", Email}, {"mail.exe", Email}, {"em_client.exe", Email},
    {"postbox.exe", Email}, {"mailbird.exe", Email}, {"spark.exe", Email}, {"mailspring.exe", Email},
    {"bluemail.exe", Email}, {"sylpheed.exe", Email}, {"claws-mail.exe", Email}, {"the bat!.exe", Email},
    {"thebat.exe", Email}, {"thebat64.exe", Email},
    // SocialMedia
    {"whatsapp.exe", SocialMedia}, {"whatsapp.root.exe", SocialMedia}, {"whatsappdesktop.exe", SocialMedia},
    {"signal.exe", SocialMedia}, {"telegram.exe", SocialMedia}, {"discord.exe", SocialMedia},
    {"discordptb.exe", SocialMedia}, {"discordcanary.exe", SocialMedia}, {"slack.exe", SocialMedia},
    {"teams.exe", SocialMedia}, {"ms-teams.exe", SocialMedia}, {"msteams.exe", SocialMedia},
    {"skype.exe", SocialMedia}, {"lync.exe", SocialMedia}, {"threema.exe", SocialMedia},
    {"element.exe", SocialMedia}, {"rocketchat.exe", SocialMedia}, {"rocketchat-desktop.exe", SocialMedia},
    {"mattermost.exe", SocialMedia}, {"zoom.exe", SocialMedia}, {"zoomtask.exe", SocialMedia},
    {"viber.exe", SocialMedia}, {"line.exe", SocialMedia}, {"kakaotalk.exe", SocialMedia},
    {"wechat.exe", SocialMedia}, {"weixin.exe", SocialMedia}, {"zalo.exe", SocialMedia},
    // Code
    {"code.exe", Code}, {"code - insiders.exe", Code}, {"cursor.exe", Code}, {"windsurf.exe", Code},
    {"zed.exe", Code}, {"trae.exe", Code}, {"sublime_text.exe", Code}, {"subl.exe", Code},
    {"atom.exe", Code}, {"brackets.exe", Code}, {"idea64.exe", Code}, {"idea.exe", Code},
    {"pycharm64.exe", Code}, {"pycharm.exe", Code}, {"webstorm64.exe", Code}, {"webstorm.exe", Code},
    {"rustrover64.exe", Code}, {"rustrover.exe", Code}, {"clion64.exe", Code}, {"clion.exe", Code},
    {"goland64.exe", Code}, {"goland.exe", Code}, {"datagrip64.exe", Code}, {"datagrip.exe", Code},
    {"rider64.exe", Code}, {"rider.exe", Code}, {"phpstorm64.exe", Code}, {"phpstorm.exe", Code},
    {"rubymine64.exe", Code}, {"rubymine.exe", Code}, {"appcode64.exe", Code}, {"appcode.exe", Code},
    {"aqua64.exe", Code}, {"fleet.exe", Code}, {"devenv.exe", Code}, {"vsdebugconsole.exe", Code},
    {"studio64.exe", Code}, {"eclipse.exe", Code}, {"netbeans64.exe", Code}, {"netbeans.exe", Code},
    {"qtcreator.exe", Code}, {"codeblocks.exe", Code}, {"dev-cpp.exe", Code}, {"kdevelop.exe", Code},
    {"kate.exe", Code}, {"helix.exe", Code}, {"hx.exe", Code}, {"nvim.exe", Code},
    {"nvim-qt.exe", Code}, {"vim.exe", Code}, {"gvim.exe", Code}, {"emacs.exe", Code},
    {"runemacs.exe", Code}, {"lapce.exe", Code}, {"micro.exe", Code}, {"nova.exe", Code},
    {"xcode.exe", Code}, {"wezterm-gui.exe", Code}, {"wezterm.exe", Code}, {"windowsterminal.exe", Code},
    {"alacritty.exe", Code}, {"powershell.exe", Code}, {"powershell_ise.exe", Code}, {"pwsh.exe", Code},
    {"cmd.exe", Code}, {"conhost.exe", Code}, {"kitty.exe", Code}, {"tabby.exe", Code},
    {"hyper.exe", Code}, {"mintty.exe", Code}, {"mobaxterm.exe", Code}, {"putty.exe", Code},
    {"kitty_portable.exe", Code}, {"claude.exe", Code}, {"chatgpt.exe", Code}, {"perplexity.exe", Code},
    {"copilot.exe", Code}, {"anythingllm.exe", Code}, {"ollama.exe", Code}, {"lmstudio.exe", Code},
    {"openwebui.exe", Code}, {"msty.exe", Code}, {"jan.exe", Code}, {"witsy.exe", Code},
    // Editor
    {"notepad.exe", Editor}, {"notepad++.exe", Editor}, {"wordpad.exe", Editor}, {"notion.exe", Editor},
    {"obsidian.exe", Editor}, {"onenote.exe", Editor}, {"typora.exe", Editor}, {"logseq.exe", Editor},
    {"joplin.exe", Editor}, {"simplenote.exe", Editor}, {"bear.exe", Editor}, {"anytype.exe", Editor},
    {"evernote.exe", Editor}, {"standardnotes.exe", Editor}, {"zettlr.exe", Editor}, {"marktext.exe", Editor},
    {"ghostwriter.exe", Editor}, {"focuswriter.exe", Editor}, {"scrivener.exe", Editor}, {"ulysses.exe", Editor},
    {"winword.exe", Editor}, {"publisher.exe", Editor}, {"mspub.exe", Editor}, {"visio.exe", Editor},
    {"soffice.exe", Editor}, {"soffice.bin", Editor}, {"swriter.exe", Editor}, {"lowriter.exe", Editor},
    {"openoffice.exe", Editor}, {"aoo4.exe", Editor}, {"wpsoffice.exe", Editor}, {"wps.exe", Editor},
    {"acrord32.exe", Editor}, {"acrobat.exe", Editor}, {"foxitreader.exe", Editor},
    {"foxitpdfreader.exe", Editor}, {"sumatrapdf.exe", Editor}, {"nitropdf.exe", Editor},
    {"pdf-xchange.exe", Editor}, {"pdfxedit.exe", Editor}, {"masterpdf.exe", Editor},
    // Browser
    {"chrome.exe", Browser}, {"msedge.exe", Browser}, {"iexplore.exe", Browser}, {"firefox.exe", Browser},
    {"waterfox.exe", Browser}, {"palemoon.exe", Browser}, {"opera.exe", Browser}, {"opera_gx.exe", Browser},
    {"operagx.exe", Browser}, {"brave.exe", Browser}, {"vivaldi.exe", Browser}, {"arc.exe", Browser},
    {"chromium.exe", Browser}, {"ungoogled-chromium.exe", Browser}, {"librewolf.exe", Browser},
    {"safari.exe", Browser}, {"tor.exe", Browser}, {"torbrowser.exe", Browser}, {"floorp.exe", Browser},
    {"zen.exe", Browser}, {"maxthon.exe", Browser}, {"yandex.exe", Browser}, {"browser.exe", Browser},
    {"dragon.exe", Browser}, {"seamonkey.exe", Browser}, {"falkon.exe", Browser}, {"midori.exe", Browser},
    {"qutebrowser.exe", Browser}, {"k-meleon.exe", Browser},
}};

// Store apps show their own name in the host window's title.
constexpr std::array<TitleKeyword, 13> kStoreAppTitles = {{
    {"whatsapp", SocialMedia},
    {"signal", SocialMedia},
    {"telegram", SocialMedia},
    {"messenger", SocialMedia},
    {"microsoft teams", SocialMedia},
    {"outlook", Email},
    {"windows mail", Email},
    {"e-mail", Email},
    {"microsoft onenote", Editor},
    {"notizen", Editor},
    {"notes", Editor},
    {"sticky notes", Editor},
    {"kurznotizen", Editor},
}};

// Grouped by category; the first group with a matching keyword decides. Besides the services'
// names the groups hold host names (kHost), which browsers show as the title of a page without
// one; a host name matches only as a whole host or one of its subdomains, so "web.de" leaves
// "web.dev" and "myweb.de" alone.
constexpr Match kHost = Match::HostName;
// Row order settles titles that match more than once. "outlook.office.com" also contains the host
// "office.com" from the Editor group, and it comes out as Email because the Email group is tried
// first. A blank or dash inside a keyword is part of the match: "gmx " needs the blank after it,
// and "linear -" does not fire on the bare word. Short host names depend on kHost: as a plain
// substring "x.com" would also be found in "myx.com". "mail.yandex" has no last label, so it
// matches whichever one follows.
constexpr std::array<TitleKeyword, 220> kBrowserTitles = {{
    // Email (39)
    {"gmail", Email}, {"yahoo mail", Email}, {"yahoo! mail", Email}, {"proton mail", Email},
    {"protonmail", Email}, {"fastmail", Email}, {"tutanota", Email}, {"tuta mail", Email},
    {"missiveapp", Email}, {"zoho mail", Email}, {"aol mail", Email}, {"gmx ", Email},
    {"gmx mail", Email}, {"t-online", Email}, {"ionos webmail", Email}, {"strato webmail", Email},
    {"posteo", Email}, {"yandex mail", Email}, {"inbox - ", Email}, {"posteingang", Email},
    {"verfassen - ", Email}, {"compose - ", Email}, {"neue nachricht - ", Email}, {"new message - ", Email},
    {"antworten - ", Email}, {"reply - ", Email},
    {"outlook.live.com", Email, kHost}, {"outlook.office.com", Email, kHost},
    {"outlook.office365.com", Email, kHost}, {"hey.com", Email, kHost}, {"mail.zoho.com", Email, kHost},
    {"mail.aol.com", Email, kHost}, {"mail.ru", Email, kHost}, {"gmx.de", Email, kHost},
    {"gmx.net", Email, kHost}, {"gmx.at", Email, kHost}, {"web.de", Email, kHost},
    {"mailbox.org", Email, kHost}, {"mail.yandex", Email, kHost},
    // SocialMedia (37)
    {"messenger - ", SocialMedia}, {"discord -", SocialMedia}, {"discord |", SocialMedia},
    {"slack |", SocialMedia}, {"mattermost", SocialMedia}, {"threema.web", SocialMedia},
    {"threema web", SocialMedia}, {"zoom meeting", SocialMedia}, {"google meet", SocialMedia},
    {"webex", SocialMedia}, {"jitsi", SocialMedia}, {"whereby", SocialMedia}, {"bluesky", SocialMedia},
    {"mastodon", SocialMedia}, {"instagram", SocialMedia}, {"tiktok", SocialMedia},
    {"linkedin", SocialMedia}, {"facebook", SocialMedia},
    {"messenger.com", SocialMedia, kHost}, {"web.whatsapp.com", SocialMedia, kHost},
    {"web.telegram.org", SocialMedia, kHost}, {"teams.microsoft.com", SocialMedia, kHost},
    {"teams.live.com", SocialMedia, kHost}, {"discord.com", SocialMedia, kHost},
    {"app.slack.com", SocialMedia, kHost}, {"rocket.chat", SocialMedia, kHost},
    {"app.element.io", SocialMedia, kHost}, {"web.skype.com", SocialMedia, kHost},
    {"zoom.us", SocialMedia, kHost}, {"meet.google.com", SocialMedia, kHost}, {"circle.so", SocialMedia, kHost},
    {"twitter.com", SocialMedia, kHost}, {"x.com", SocialMedia, kHost}, {"bsky.app", SocialMedia, kHost},
    {"threads.net", SocialMedia, kHost}, {"reddit.com", SocialMedia, kHost}, {"xing.com", SocialMedia, kHost},
    // Code (72): chat assistants and developer sites
    {"chatgpt", Code}, {"anthropic", Code}, {"notebooklm", Code}, {"perplexity", Code},
    {"mistral", Code}, {"le chat", Code}, {"grok", Code}, {"github copilot", Code},
    {"hugging face", Code}, {"kagi assistant", Code}, {"deepseek", Code}, {"hunyuan", Code},
    {"phind", Code}, {"openrouter", Code}, {"anyscale", Code}, {"github -", Code},
    {"gitlab", Code}, {"bitbucket", Code}, {"codeberg", Code}, {"gitea", Code},
    {"sourcehut", Code}, {"stack overflow", Code}, {"stackoverflow", Code}, {"stackexchange", Code},
    {"mdn web docs", Code}, {"vercel", Code}, {"netlify", Code}, {"cloudflare", Code},
    {"supabase", Code}, {"firebase", Code}, {"digitalocean", Code}, {"heroku", Code},
    {"codepen", Code}, {"codesandbox", Code}, {"stackblitz", Code}, {"replit", Code},
    {"gitpod", Code}, {"jenkins", Code}, {"circleci", Code}, {"travis-ci", Code},
    {"readthedocs", Code}, {"gitbook", Code},
    {"chat.openai.com", Code, kHost}, {"platform.openai.com", Code, kHost}, {"claude.ai", Code, kHost},
    {"gemini.google.com", Code, kHost}, {"aistudio.google.com", Code, kHost}, {"console.x.ai", Code, kHost},
    {"copilot.microsoft.com", Code, kHost}, {"you.com", Code, kHost}, {"poe.com", Code, kHost},
    {"character.ai", Code, kHost}, {"huggingface.co", Code, kHost}, {"replicate.com", Code, kHost},
    {"kagi.com", Code, kHost}, {"qwen.ai", Code, kHost}, {"groq.com", Code, kHost},
    {"together.ai", Code, kHost}, {"github.com", Code, kHost}, {"sr.ht", Code, kHost},
    {"developer.mozilla.org", Code, kHost}, {"console.aws.amazon.com", Code, kHost},
    {"portal.azure.com", Code, kHost}, {"console.cloud.google.com", Code, kHost}, {"render.com", Code, kHost},
    {"railway.app", Code, kHost}, {"fly.io", Code, kHost}, {"glitch.com", Code, kHost},
    {"npmjs.com", Code, kHost}, {"crates.io", Code, kHost}, {"docs.rs", Code, kHost},
    {"pkg.go.dev", Code, kHost},
    // Editor (72)
    {"notion -", Editor}, {"jira", Editor}, {"atlassian", Editor}, {"confluence", Editor},
    {"trello", Editor}, {"asana", Editor}, {"linear -", Editor}, {"clickup", Editor},
    {"todoist", Editor}, {"obsidian", Editor}, {"logseq", Editor}, {"airtable", Editor},
    {"smartsheet", Editor}, {"basecamp", Editor}, {"pivotaltracker", Editor}, {"youtrack", Editor},
    {"nuclino", Editor}, {"anytype", Editor}, {"dropbox paper", Editor}, {"workflowy", Editor},
    {"dynalist", Editor}, {"milanote", Editor}, {"evernote", Editor}, {"simplenote", Editor},
    {"google docs", Editor}, {"google sheets", Editor}, {"google slides", Editor}, {"google keep", Editor},
    {"word - microsoft 365", Editor}, {"microsoft 365", Editor}, {"zoho writer", Editor},
    {"zoho docs", Editor}, {"only office", Editor}, {"onlyoffice", Editor}, {"collabora", Editor},
    {"etherpad", Editor}, {"hackmd", Editor}, {"hedgedoc", Editor}, {"wp-admin", Editor},
    {"hashnode", Editor}, {"substack", Editor}, {"beehiiv", Editor}, {"buttondown", Editor},
    {"typeform", Editor}, {"jotform", Editor}, {"surveymonkey", Editor}, {"google forms", Editor},
    {"microsoft forms", Editor},
    {"notion.so", Editor, kHost}, {"linear.app", Editor, kHost}, {"monday.com", Editor, kHost},
    {"app.hive.com", Editor, kHost}, {"app.shortcut.com", Editor, kHost}, {"height.app", Editor, kHost},
    {"paper.dropbox.com", Editor, kHost}, {"quip.com", Editor, kHost}, {"coda.io", Editor, kHost},
    {"docs.google.com", Editor, kHost}, {"sheets.google.com", Editor, kHost},
    {"slides.google.com", Editor, kHost}, {"keep.google.com", Editor, kHost}, {"office.com", Editor, kHost},
    {"word.cloud.microsoft", Editor, kHost}, {"wordpress.com", Editor, kHost}, {"ghost.io", Editor, kHost},
    {"ghost.org", Editor, kHost}, {"dev.to", Editor, kHost}, {"medium.com", Editor, kHost},
    {"mirror.xyz", Editor, kHost}, {"write.as", Editor, kHost}, {"forms.gle", Editor, kHost},
    {"forms.microsoft.com", Editor, kHost},
}};

// An array initialised with too few records would hold empty names, and an empty keyword matches
// every title: count each category's records at compile time.
template <class Table>
constexpr std::size_t count_of(const Table& table, AppCategory category) {
  // Works for both record types because each has a member named category. It has to stay
  // constexpr, since the assertions below evaluate it during compilation.
  std::size_t n = 0;
  for (const auto& record : table) {
    // A record left out of an array is value-initialised: its name is empty and its category is 0,
    // which is Email. With one Code row missing from kExecutables, Code would count 83 and Email
    // 19, so the gap shows up in two counts.
    if (record.category == category) ++n;
  }
  return n;
}
// The five counts add up to the array size: 18 + 27 + 84 + 41 + 29 = 199. Adding a program
// therefore means raising both the size in the array's type and the count of its category. A row
// given the wrong category shifts two counts and stops the build. A name entered twice does not
// show here once the numbers are adjusted; the index in lookup_executable would then keep the
// first of the two.
static_assert(count_of(kExecutables, Email) == 18 && count_of(kExecutables, SocialMedia) == 27 &&
              count_of(kExecutables, Code) == 84 && count_of(kExecutables, Editor) == 41 &&
              count_of(kExecutables, Browser) == 29);
// 5 + 3 + 5 = 13 covers the whole array, which holds no Code or Browser rows. A first row of
// either category needs its own count here.
static_assert(count_of(kStoreAppTitles, SocialMedia) == 5 && count_of(kStoreAppTitles, Email) == 3 &&
              count_of(kStoreAppTitles, Editor) == 5);
// 39 + 37 + 72 + 72 = 220. No row says Browser, so a match here replaces the general browser
// category with a more specific one. The counts ignore both the order of the rows and their Match:
// a host name entered without kHost still compiles and is then matched as a plain substring.
static_assert(count_of(kBrowserTitles, Email) == 39 && count_of(kBrowserTitles, SocialMedia) == 37 &&
              count_of(kBrowserTitles, Code) == 72 && count_of(kBrowserTitles, Editor) == 72);

}  // namespace

// The spans refer to arrays with static storage and their texts are string literals, so callers
// may keep either for the whole run without copying.
std::span<const ExecutableRecord> executable_table() { return kExecutables; }
// Rows come in array order, which callers need for the rule that the first contained title wins.
std::span<const TitleKeyword> store_app_title_table() { return kStoreAppTitles; }
// The row's Match has to be respected as well, so test rows with title_matches and not with a
// plain find.
std::span<const TitleKeyword> browser_title_table() { return kBrowserTitles; }

// Reads both texts as bytes and allocates nothing. The title must already be lower case for two
// reasons: the keyword would otherwise be missed, and in_label would take a capital letter beside
// a host name for a boundary.
bool title_matches(const TitleKeyword& keyword, std::string_view lower_title) {
  const std::string_view k = keyword.keyword;
  // Contained accepts a hit inside a longer word too. An empty title matches no keyword in the
  // tables, since none of them is empty.
  if (keyword.match == Match::Contained) return lower_title.find(k) != std::string_view::npos;
  // Everything else counts as a boundary: blanks, slashes, brackets, the underscore, and the bytes
  // of non-ASCII letters in UTF-8, which fall outside all three tests whether char is signed or
  // not. The dot is left out on purpose of the rule for subdomains: in "mail.web.de" the character
  // before the host is a dot, so the hit stands.
  const auto in_label = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  // A refused hit does not settle the matter, because the host may appear again further on. For
  // "web.de" in "myweb.de - web.de" the first hit at 2 has a y before it; the search resumes at 3
  // and finds the hit at 11, which has a blank before it and the end of the title after it.
  // Stepping by one instead of by the keyword's length keeps overlapping hits in view.
  for (auto pos = lower_title.find(k); pos != std::string_view::npos; pos = lower_title.find(k, pos + 1)) {
    // One past the last matched character, so it is the index of the neighbour on the right, or
    // the title's size when there is none.
    const auto end = pos + k.size();
    // Each bounds test has to stand before its index: at pos 0, pos - 1 would wrap around, and at
    // the end of the title there is no character to read. In "web.dev" the hit spans 0 to 6 and is
    // followed by v, so it is refused. In "mail.web.de" it starts at 5 after a dot and ends at 11,
    // the title's size, so it is accepted.
    if ((pos == 0 || !in_label(lower_title[pos - 1])) && (end == lower_title.size() || !in_label(lower_title[end]))) {
      return true;
    }
  }
  // Reached when the host name is absent or each occurrence is part of a longer label.
  return false;
}

// Compares the whole file name, extension included: "chrome.exe" is found, while "chrome",
// "Chrome.exe" or a full path is not. The result is absent for a program not in the table, which
// leaves the caller to decide what that means; no row carries Unknown itself.
std::optional<AppCategory> lookup_executable(std::string_view exe) {
  // The lambda runs once, on the first call; the language makes other threads that arrive
  // meanwhile wait for it. After that the map is reached through a pointer to const and is just
  // read, so concurrent lookups need no lock.
  static const auto* const index = [] {
    // The map is not deleted, so it has no destructor run at exit and lookups made while other
    // static objects are being destroyed still find it intact.
    auto* map = new std::unordered_map<std::string_view, AppCategory>;
    // The keys are views into the string literals of kExecutables, which outlive the map, so no
    // name is copied. emplace leaves an existing key alone: of two rows with the same name, the
    // first would count.
    for (const auto& record : kExecutables) map->emplace(record.exe, record.category);
    return map;
  }();
  // The category is returned by value, so callers hold nothing that refers to the index. An empty
  // name finds no row and falls through to the absent result.
  if (auto it = index->find(exe); it != index->end()) return it->second;
  return std::nullopt;
}

}  // namespace kestavion_context
