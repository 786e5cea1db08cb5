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

// Grouped by category; the first group with a contained keyword decides. Besides the services'
// names the groups hold host names, which browsers show as the title of a page without one. Host
// names are chosen so that none contains a keyword of an earlier group's host (a bare "x.com"
// would, for instance, also match every host ending in "x.com").
constexpr std::array<TitleKeyword, 220> kBrowserTitles = {{
    // Email (39)
    {"gmail", Email}, {"yahoo mail", Email}, {"yahoo! mail", Email}, {"proton mail", Email},
    {"protonmail", Email}, {"fastmail", Email}, {"tutanota", Email}, {"tuta mail", Email},
    {"missiveapp", Email}, {"zoho mail", Email}, {"aol mail", Email}, {"gmx ", Email},
    {"gmx mail", Email}, {"t-online", Email}, {"ionos webmail", Email}, {"strato webmail", Email},
    {"posteo", Email}, {"yandex mail", Email}, {"inbox - ", Email}, {"posteingang", Email},
    {"verfassen - ", Email}, {"compose - ", Email}, {"neue nachricht - ", Email}, {"new message - ", Email},
    {"antworten - ", Email}, {"reply - ", Email},
    {"outlook.live.com", Email}, {"outlook.office.com", Email}, {"outlook.office365.com", Email},
    {"hey.com", Email}, {"mail.zoho.com", Email}, {"mail.aol.com", Email}, {"mail.ru", Email},
    {"gmx.de", Email}, {"gmx.net", Email}, {"gmx.at", Email}, {"web.de", Email},
    {"mailbox.org", Email}, {"mail.yandex", Email},
    // SocialMedia (37)
    {"messenger - ", SocialMedia}, {"discord -", SocialMedia}, {"discord |", SocialMedia},
    {"slack |", SocialMedia}, {"mattermost", SocialMedia}, {"threema.web", SocialMedia},
    {"threema web", SocialMedia}, {"zoom meeting", SocialMedia}, {"google meet", SocialMedia},
    {"webex", SocialMedia}, {"jitsi", SocialMedia}, {"whereby", SocialMedia}, {"bluesky", SocialMedia},
    {"mastodon", SocialMedia}, {"instagram", SocialMedia}, {"tiktok", SocialMedia},
    {"linkedin", SocialMedia}, {"facebook", SocialMedia},
    {"messenger.com", SocialMedia}, {"web.whatsapp.com", SocialMedia}, {"web.telegram.org", SocialMedia},
    {"teams.microsoft.com", SocialMedia}, {"teams.live.com", SocialMedia}, {"discord.com", SocialMedia},
    {"app.slack.com", SocialMedia}, {"rocket.chat", SocialMedia}, {"app.element.io", SocialMedia},
    {"web.skype.com", SocialMedia}, {"zoom.us", SocialMedia}, {"meet.google.com", SocialMedia},
    {"circle.so", SocialMedia}, {"twitter.com", SocialMedia}, {"pro.x.com", SocialMedia},
    {"bsky.app", SocialMedia}, {"threads.net", SocialMedia}, {"reddit.com", SocialMedia},
    {"xing.com", SocialMedia},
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
    {"chat.openai.com", Code}, {"platform.openai.com", Code}, {"claude.ai", Code},
    {"gemini.google.com", Code}, {"aistudio.google.com", Code}, {"console.x.ai", Code},
    {"copilot.microsoft.com", Code}, {"you.com", Code}, {"poe.com", Code}, {"character.ai", Code},
    {"huggingface.co", Code}, {"replicate.com", Code}, {"kagi.com", Code}, {"qwen.ai", Code},
    {"groq.com", Code}, {"together.ai", Code}, {"github.com", Code}, {"sr.ht", Code},
    {"developer.mozilla.org", Code}, {"console.aws.amazon.com", Code}, {"portal.azure.com", Code},
    {"console.cloud.google.com", Code}, {"render.com", Code}, {"railway.app", Code}, {"fly.io", Code},
    {"glitch.com", Code}, {"npmjs.com", Code}, {"crates.io", Code}, {"docs.rs", Code},
    {"pkg.go.dev", Code},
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
    {"notion.so", Editor}, {"linear.app", Editor}, {"monday.com", Editor}, {"app.hive.com", Editor},
    {"app.shortcut.com", Editor}, {"height.app", Editor}, {"paper.dropbox.com", Editor},
    {"quip.com", Editor}, {"coda.io", Editor}, {"docs.google.com", Editor}, {"sheets.google.com", Editor},
    {"slides.google.com", Editor}, {"keep.google.com", Editor}, {"office.com", Editor},
    {"word.cloud.microsoft", Editor}, {"wordpress.com", Editor}, {"ghost.io", Editor},
    {"ghost.org", Editor}, {"dev.to", Editor}, {"medium.com", Editor}, {"mirror.xyz", Editor},
    {"write.as", Editor}, {"forms.gle", Editor}, {"forms.microsoft.com", Editor},
}};

// An array initialised with too few records would hold empty names, and an empty keyword matches
// every title: count each category's records at compile time.
template <class Table>
constexpr std::size_t count_of(const Table& table, AppCategory category) {
  std::size_t n = 0;
  for (const auto& record : table) {
    if (record.category == category) ++n;
  }
  return n;
}
static_assert(count_of(kExecutables, Email) == 18 && count_of(kExecutables, SocialMedia) == 27 &&
              count_of(kExecutables, Code) == 84 && count_of(kExecutables, Editor) == 41 &&
              count_of(kExecutables, Browser) == 29);
static_assert(count_of(kStoreAppTitles, SocialMedia) == 5 && count_of(kStoreAppTitles, Email) == 3 &&
              count_of(kStoreAppTitles, Editor) == 5);
static_assert(count_of(kBrowserTitles, Email) == 39 && count_of(kBrowserTitles, SocialMedia) == 37 &&
              count_of(kBrowserTitles, Code) == 72 && count_of(kBrowserTitles, Editor) == 72);

}  // namespace

std::span<const ExecutableRecord> executable_table() { return kExecutables; }
std::span<const TitleKeyword> store_app_title_table() { return kStoreAppTitles; }
std::span<const TitleKeyword> browser_title_table() { return kBrowserTitles; }

std::optional<AppCategory> lookup_executable(std::string_view exe) {
  static const auto* const index = [] {
    auto* map = new std::unordered_map<std::string_view, AppCategory>;
    for (const auto& record : kExecutables) map->emplace(record.exe, record.category);
    return map;
  }();
  if (auto it = index->find(exe); it != index->end()) return it->second;
  return std::nullopt;
}

}  // namespace kestavion_context
