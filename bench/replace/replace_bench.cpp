// The correction passes of one dictation: a dictionary of 1,000 entries and 100 snippets applied
// to a German transcript of 150 words. Target: the whole pass well under 5 ms.
#include "kestavion_dictionary/local.hpp"
#include "kestavion_snippets/local.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

using kestavion_dictionary::DictionaryEntry;
using kestavion_dictionary::Uuid;
using kestavion_snippets::TextSnippet;

// The fixed dictionary and snippet entries below are chosen against this text, so editing it
// changes the hit counters and makes timings incomparable with earlier ones.
constexpr const char* kTranscript =
    "Hallo zusammen, ich wollte kurz Bescheid geben, dass wir das Meeting mit der Firma Kestavion auf "
    "Donnerstag um zehn Uhr verschoben haben. Der Raum bleibt gleich, also der große Besprechungsraum im "
    "dritten Stock. Bitte bringt eure Unterlagen zur Quartalsplanung mit, vor allem die Zahlen aus dem "
    "Vertrieb und die Übersicht über die offenen Tickets. Frau Dr. Schneider aus Köln ist ebenfalls dabei "
    "und möchte über die neue Schnittstelle sprechen, die wir gemeinsam mit dem Team in München entwickeln. "
    "Außerdem müssen wir noch klären, wer die Präsentation für den Kunden übernimmt und bis wann die "
    "Testphase abgeschlossen sein soll. Ich schicke euch nachher noch eine kurze Zusammenfassung per Mail. "
    "Falls jemand am Donnerstag nicht kann, meldet euch bitte bis morgen Mittag bei mir, dann suchen wir "
    "einen anderen Termin. Wir sehen uns dann hoffentlich alle gut erholt am Donnerstag. Danke euch und bis bald, mfg Jonas und gruss formell an alle.";

// Lengths are in bytes, not letters, and are a lower bound: whole syllables are appended until the
// drawn length is reached. With a draw of 4, "min" (3) followed by "schu" (4) gives 7 bytes.
// Because no syllable is cut, a UTF-8 character is never split.
std::string word(std::mt19937& rng, std::size_t min_len, std::size_t max_len) {
  static const char* syllables[] = {"ka", "ber", "schu", "lo", "min", "ter", "äu", "ge", "zu", "wal",
                                    "rei", "ßen", "ol", "dan", "pf", "ung", "stü", "ck", "el", "ach"};
  // Both ends are inclusive, hence the minus one: 20 syllables give indexes 0 to 19.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(syllables) - 1);
  std::uniform_int_distribution<std::size_t> len(min_len, max_len);
  std::string w;
  const std::size_t n = len(rng);
  while (w.size() < n) w += syllables[pick(rng)];
  return w;
}

// The texts and flags follow from the seed, while the ids come from new_v4 and do not. Every draw
// shares one generator, so adding or reordering draws changes all the random entries after that
// point.
std::vector<DictionaryEntry> dictionary(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<DictionaryEntry> entries;
  // A few that match the transcript, the rest random words that do not.
  const std::pair<const char*, const char*> hits[] = {
      {"kestavion", "Kestavion"}, {"koeln", "Köln"},      {"Dr. Schneider", "Dr. Anna Schneider"},
      {"Tickets", "Tickets"},     {"münchen", "München"}, {"Quartalsplanung", "Q-Planung"},
      {"mail", "E-Mail"},         {"zehn Uhr", "10:00 Uhr"}};
  // These eight keep the default flags of DictionaryEntry. Several differ from the transcript in
  // case, such as "mail" against "Mail", and two contain a space.
  for (const auto& [from, to] : hits) {
    DictionaryEntry e;
    e.id = Uuid::new_v4();
    e.from = from;
    e.to = to;
    entries.push_back(e);
  }
  // Used for two independent draws per entry: about 30 % of the 992 random entries, some 298, get
  // a second word, and about 30 % are case-sensitive.
  std::bernoulli_distribution coin(0.3);
  std::bernoulli_distribution rare(0.1);
  while (entries.size() < 1000) {
    DictionaryEntry e;
    e.id = Uuid::new_v4();
    e.from = word(rng, 4, 14);
    if (coin(rng)) e.from += " " + word(rng, 3, 8);
    e.to = word(rng, 4, 16);
    e.case_sensitive = coin(rng);
    // Negated, so roughly nine in ten random entries ask for word boundaries.
    e.word_boundary = !rare(rng);
    entries.push_back(e);
  }
  return entries;
}

std::vector<TextSnippet> snippets(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<TextSnippet> list;
  const std::pair<const char*, const char*> hits[] = {
      {"mfg Jonas", "Mit freundlichen Grüßen\nJonas Weber\nKestavion GmbH"},
      {"gruss formell", "Mit freundlichen Grüßen"},
      {"adresse", "Musterstraße 1, 12345 Musterstadt"}};
  // "mfg Jonas" and "gruss formell" stand at the end of the transcript; "adresse" does not occur
  // in it.
  for (const auto& [trigger, replacement] : hits) {
    TextSnippet s;
    s.id = Uuid::new_v4();
    s.trigger = trigger;
    s.replacement = replacement;
    list.push_back(s);
  }
  // Adds 97 random triggers to the three fixed ones.
  while (list.size() < 100) {
    TextSnippet s;
    s.id = Uuid::new_v4();
    s.trigger = word(rng, 4, 20);
    s.replacement = std::string(200, 'x');
    list.push_back(s);
  }
  return list;
}

void run_pass(const std::vector<DictionaryEntry>& dict, const std::vector<TextSnippet>& snips) {
  auto d = kestavion_dictionary::apply_dictionary(kTranscript, dict);
  // Works on the dictionary's output, not on the transcript, so a trigger has to survive the
  // dictionary pass to be found.
  auto s = kestavion_snippets::apply_snippets(d->text, snips);
  // Marks the results as used; otherwise the optimiser could drop work whose outcome nobody reads.
  benchmark::DoNotOptimize(s->text.data());
  benchmark::DoNotOptimize(d->hits.size() + s->hits.size());
}

// The usual case: the lists are unchanged since the last dictation.
void BM_WholePass(benchmark::State& state) {
  // Fixed seeds give the same texts on each run, which keeps runs comparable.
  const auto dict = dictionary(1);
  const auto snips = snippets(2);
  // This pass runs before the timed loop: it supplies the hit counters, and whatever the first
  // sight of these lists costs stays out of the measurement.
  auto d = kestavion_dictionary::apply_dictionary(kTranscript, dict);
  auto s = kestavion_snippets::apply_snippets(d->text, snips);
  state.counters["dictionary_hits"] = static_cast<double>(d->hits.size());
  state.counters["snippet_hits"] = static_cast<double>(s->hits.size());
  for (auto _ : state) run_pass(dict, snips);
}
BENCHMARK(BM_WholePass)->Unit(benchmark::kMillisecond);

// The first dictation after start-up or after every entry changed: each pattern is compiled.
void BM_WholePassFreshPatterns(benchmark::State& state) {
  // Static because the library can call this function more than once; a plain local would start at
  // 100 again and repeat lists already seen.
  static std::uint32_t seed = 100;  // new entries on every iteration and repetition
  for (auto _ : state) {
    state.PauseTiming();
    // Built while the clock is paused, since generating the entries is not part of a dictation.
    // Each iteration takes two seeds: 100 and 101, then 102 and 103.
    const auto dict = dictionary(seed++);
    const auto snips = snippets(seed++);
    state.ResumeTiming();
    run_pass(dict, snips);
  }
}
// A fixed count stops the library from adding iterations to fill its minimum time, which sees only
// the timed part. One call uses 40 seeds, 100 to 139, and the next starts at 140.
BENCHMARK(BM_WholePassFreshPatterns)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
