// The dictionary and snippet commands: list, add, update and remove on the shared store, every
// change under the store's write lock (its file saved inside), the store's auto-push notified after
// each successful change. Every check happens before the lock is taken.
#include "commands_internal.hpp"
#include "kestavion_base/utf.hpp"

#include <fmt/format.h>

#include <exception>

namespace kestavion_app::commands {

namespace {

using kestavion_dictionary::Scope;
using kestavion_dictionary::Uuid;

// White space removed at the end only.
std::string_view trim_end(std::string_view s) {
  // The byte offset just after the last character to keep. It stays 0 for empty or all-white text,
  // which then gives an empty view.
  std::size_t end = 0;
  // The loop header has no step because decode_utf8 moves i past the character it read.
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const bool ok = kestavion_base::utf::decode_utf8(s, i, cp);
    // Bytes that do not decode count as text and are kept. For "ab \n" end becomes 1, then 2, and
    // the space and the line break leave it there, so "ab" remains.
    if (!ok || !kestavion_base::utf::is_white_space(cp)) end = i;
  }
  // The view points into the caller's string, so it must be copied before that string goes.
  return s.substr(0, end);
}

// Gives the full trim the same signature as trim_end, so that a traits type can name either one as
// its trim_second.
std::string_view trim_both(std::string_view s) { return kestavion_base::utf::trim(s); }

// All that the command templates below need to know about one kind of store: its types, argument
// names, error texts, lock and notifier. A new member used by a template has to be added to
// SnippetTraits as well.
struct DictionaryTraits {
  using Store = kestavion_dictionary::LocalJsonDictionary;
  using Record = kestavion_dictionary::DictionaryEntry;
  using Patch = kestavion_dictionary::DictionaryEntryPatch;
  static constexpr std::string_view kPrefix = "dictionary";
  static constexpr std::string_view kFirstKey = "from";
  static constexpr std::string_view kSecondKey = "to";
  static constexpr std::string_view kFirstEmpty = "Feld „diktiert als\" darf nicht leer sein.";
  static constexpr std::string_view kSecondEmpty = "Feld „ersetzen mit\" darf nicht leer sein.";
  static constexpr auto trim_second = trim_both;

  static const kestavion_base::Locked<Store>& store(const AppState& s) { return s.dictionary; }
  static void notify(const AppState& s) { s.auto_pusher.notify(); }
  static void set_texts(Record& r, std::string first, std::string second) {
    r.from = std::move(first);
    r.to = std::move(second);
  }
  // The patch takes optionals: an argument that was not given arrives as nullopt and is passed on
  // as such, not as an empty text.
  static void set_texts(Patch& p, std::optional<std::string> first, std::optional<std::string> second) {
    p.from = std::move(first);
    p.to = std::move(second);
  }
  static ordered_json dto(const Record& r) {
    return kestavion_dictionary::write_dictionary_entry_dto(kestavion_dictionary::to_entry_dto(r));
  }
};

// Mirrors DictionaryTraits member by member; apart from names and texts, the difference in
// behaviour is trim_second.
struct SnippetTraits {
  using Store = kestavion_snippets::LocalJsonSnippets;
  using Record = kestavion_snippets::TextSnippet;
  using Patch = kestavion_snippets::TextSnippetPatch;
  static constexpr std::string_view kPrefix = "snippets";
  static constexpr std::string_view kFirstKey = "trigger";
  static constexpr std::string_view kSecondKey = "replacement";
  static constexpr std::string_view kFirstEmpty = "Feld „Trigger\" darf nicht leer sein.";
  static constexpr std::string_view kSecondEmpty = "Feld „Ersetzen mit\" darf nicht leer sein.";
  // Leading spaces and line breaks of a replacement are part of the text it inserts.
  static constexpr auto trim_second = trim_end;

  static const kestavion_base::Locked<Store>& store(const AppState& s) { return s.snippets; }
  static void notify(const AppState& s) { s.snippets_auto_pusher.notify(); }
  static void set_texts(Record& r, std::string first, std::string second) {
    r.trigger = std::move(first);
    r.replacement = std::move(second);
  }
  static void set_texts(Patch& p, std::optional<std::string> first, std::optional<std::string> second) {
    p.trigger = std::move(first);
    p.replacement = std::move(second);
  }
  static ordered_json dto(const Record& r) {
    return kestavion_snippets::write_text_snippet_dto(kestavion_snippets::to_entry_dto(r));
  }
};

// Puts the store and the operation in front of the detail, as in "snippets add: ...". Rejected
// texts and ids do not pass through here and so carry no such prefix.
template <class Traits>
std::unexpected<std::string> store_error(std::string_view operation, const std::string& detail) {
  return std::unexpected(fmt::format("{} {}: {}", Traits::kPrefix, operation, detail));
}

// Both given texts trimmed first, then tested in order (the first of the pair decides).
template <class Traits>
std::expected<std::pair<std::optional<std::string>, std::optional<std::string>>, std::string> checked_texts(
    const std::optional<std::string>& first, const std::optional<std::string>& second) {
  // A text that was not given stays nullopt and passes the tests below, so an update may leave out
  // either one or both.
  std::optional<std::string> a;
  std::optional<std::string> b;
  if (first) a = std::string(trim_both(*first));
  // With "\n Hi " as the second text, the dictionary keeps "Hi" and the snippets keep "\n Hi". A
  // text of white space alone becomes empty in both and is rejected.
  if (second) b = std::string(Traits::trim_second(*second));
  if (a && a->empty()) return std::unexpected(std::string(Traits::kFirstEmpty));
  if (b && b->empty()) return std::unexpected(std::string(Traits::kSecondEmpty));
  return std::pair{std::move(a), std::move(b)};
}

std::expected<Uuid, std::string> read_id(const CommandArgs& args) {
  auto id = Uuid::parse(args.get<std::string>("id"));
  if (!id) return std::unexpected(fmt::format("ungueltige UUID: {}", id.error()));
  return *id;
}

template <class Traits>
CommandResult list_records(const AppState& state) {
  // The whole answer is built under the read lock, so it shows a single state of the store. It
  // starts as an array, so a store without personal records answers [] and not null.
  return Traits::store(state).read([](const typename Traits::Store& store) {
    ordered_json list = ordered_json::array();
    for (const auto& r : store.list(Scope::personal())) list.push_back(Traits::dto(r));
    return list;
  });
}

template <class Traits>
CommandResult add_record(const AppState& state, const CommandArgs& args) {
  // Both texts are passed as given values, so after a successful check both optionals hold a text
  // and can be dereferenced below.
  auto texts = checked_texts<Traits>(args.get<std::string>(Traits::kFirstKey), args.get<std::string>(Traits::kSecondKey));
  if (!texts) return std::unexpected(texts.error());
  typename Traits::Record record;
  // An exception while the id is made becomes an ordinary command error instead of leaving the
  // handler.
  try {
    record.id = Uuid::new_v4();
  } catch (const std::exception& e) {
    return store_error<Traits>("add", e.what());
  }
  Traits::set_texts(record, std::move(*texts->first), std::move(*texts->second));
  record.case_sensitive = args.opt<bool>("caseSensitive").value_or(false);
  record.word_boundary = args.opt<bool>("wordBoundary").value_or(true);
  record.scope = Scope::personal();
  record.source = kestavion_dictionary::EntrySource::Manual;
  record.enabled = true;
  // One reading of the clock serves both stamps, so they are equal in a new record.
  record.created_at = record.updated_at = state.services.now_ms();
  record.hit_count = 0;
  // Built before the record is moved into the store below; afterwards the local record must not be
  // read. The answer is returned only if the add succeeds.
  ordered_json answer = Traits::dto(record);

  auto added = Traits::store(state).write([&](typename Traits::Store& store) { return store.add(std::move(record)); });
  if (!added) return store_error<Traits>("add", added.error().display());
  // write has returned by now, so the notifier runs without the store's lock.
  Traits::notify(state);
  return answer;
}

template <class Traits>
CommandResult update_record(const AppState& state, const CommandArgs& args) {
  const auto id = read_id(args);
  if (!id) return std::unexpected(id.error());
  // Read with opt, unlike in add_record, because each text may be missing here.
  auto texts = checked_texts<Traits>(args.opt<std::string>(Traits::kFirstKey), args.opt<std::string>(Traits::kSecondKey));
  if (!texts) return std::unexpected(texts.error());
  // Carries just the fields the caller named: with an id and enabled=false, both texts and the two
  // matching flags stay nullopt.
  typename Traits::Patch patch;
  Traits::set_texts(patch, std::move(texts->first), std::move(texts->second));
  patch.case_sensitive = args.opt<bool>("caseSensitive");
  patch.word_boundary = args.opt<bool>("wordBoundary");
  patch.enabled = args.opt<bool>("enabled");

  auto updated = Traits::store(state).write([&](typename Traits::Store& store) { return store.update(*id, patch); });
  if (!updated) return store_error<Traits>("update", updated.error().display());
  Traits::notify(state);
  return nullptr;
}

template <class Traits>
CommandResult remove_record(const AppState& state, const CommandArgs& args) {
  const auto id = read_id(args);
  if (!id) return std::unexpected(id.error());
  // Whether the id exists is not tested beforehand; the store's own result decides, and an error
  // returns before the notifier is reached.
  auto removed = Traits::store(state).write([&](typename Traits::Store& store) { return store.remove(*id); });
  if (!removed) return store_error<Traits>("remove", removed.error().display());
  Traits::notify(state);
  return nullptr;
}

}  // namespace

// The commands come in pairs from the four templates above, so a change in a template reaches the
// dictionary and the snippets alike.
CommandResult list_dictionary(const AppState& s, const CommandArgs&) { return list_records<DictionaryTraits>(s); }
CommandResult add_dictionary_entry(const AppState& s, const CommandArgs& a) { return add_record<DictionaryTraits>(s, a); }
CommandResult update_dictionary_entry(const AppState& s, const CommandArgs& a) { return update_record<DictionaryTraits>(s, a); }
CommandResult remove_dictionary_entry(const AppState& s, const CommandArgs& a) { return remove_record<DictionaryTraits>(s, a); }
CommandResult list_text_snippets(const AppState& s, const CommandArgs&) { return list_records<SnippetTraits>(s); }
CommandResult add_text_snippet(const AppState& s, const CommandArgs& a) { return add_record<SnippetTraits>(s, a); }
CommandResult update_text_snippet(const AppState& s, const CommandArgs& a) { return update_record<SnippetTraits>(s, a); }
CommandResult remove_text_snippet(const AppState& s, const CommandArgs& a) { return remove_record<SnippetTraits>(s, a); }

}  // namespace kestavion_app::commands
