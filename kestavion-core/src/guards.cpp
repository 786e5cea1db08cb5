/*
 * Screens speech transcripts and their rewritten versions, and tidies them before they are
 * inserted as text. A transcript is first judged on its own against a list of stock phrases; a
 * rewrite is stripped of tags and labels, has its spacing, times and dates repaired, and is then
 * compared with the raw transcript, which is returned instead when the rewrite is empty, much
 * longer or full of markup. The last step settles the trailing white space. The functions share no
 * changing state, so the order is up to the caller, but the comparison expects text that has
 * already been cleaned. Pattern steps decode to code points first, so their indexes count
 * characters, not bytes.
 */
#include "kestavion_core/guards.hpp"

#include "guards_unicode.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_base/utf.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestavion_core {

namespace u = guards_unicode;
namespace utf = kestavion_base::utf;
namespace klog = kestavion_base::log;

// Entries are compared with lower-cased text, so they must be lower case themselves. Spellings
// with "ue" and "ü" are listed separately because nothing converts one into the other. Phrases of
// four bytes or more also match as the start of a longer text. Adding a phrase means raising the
// array size too.
const std::array<std::string_view, 45> HALLUCINATION_PHRASES = {
    "untertitel",
    "untertitelung",
    "untertitel im auftrag des zdf",
    "untertitelung aufgrund der amara.org-community",
    "untertitel der amara.org-community",
    "untertitel von stephanie geiges",
    "untertitel von",
    "vielen dank fuer eure aufmerksamkeit",
    "vielen dank fuers zuschauen",
    "vielen dank fuers zuhoeren",
    "danke fuers zuschauen",
    "danke fuers zuhoeren",
    "bis zum naechsten mal",
    "auf wiedersehen",
    "tschuess",
    "tschuss",
    "ende",
    "amen",
    "danke",
    "vielen dank für eure aufmerksamkeit",
    "vielen dank fürs zuschauen",
    "vielen dank fürs zuhören",
    "danke fürs zuschauen",
    "danke fürs zuhören",
    "tschüss",
    "swr 2020",
    "swr 2021",
    "swr 2022",
    "swr 2023",
    "swr 2024",
    "swr 2025",
    "thanks for watching",
    "thank you for watching",
    "thanks for listening",
    "thank you",
    "thank you.",
    "thanks",
    "bye",
    "bye.",
    "goodbye",
    "subscribe",
    "please subscribe",
    "you",
    "субтитры сделал",
    "субтитры",
};

namespace {

constexpr std::string_view kTarget = "kestavion_core::pipeline";

// The loop ends because u::next moves `pos` past the character it returns.
std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t pos = 0; pos < s.size();) out.push_back(u::next(s, pos));
  return out;
}

// Takes the half-open range from `from` up to but not including `to`, which must not exceed the
// size of `cps`.
std::string encode(const std::vector<char32_t>& cps, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) utf::append_utf8(out, cps[i]);
  return out;
}

bool is_strip_char(char32_t c) { return utf::is_white_space(c) || c == '.' || c == ',' || c == '!' || c == '?'; }

std::string_view trim_start(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t next = pos;
    if (!utf::is_white_space(u::next(s, next))) break;
    // `pos` moves only once the character is known to be white space, so the result starts at the
    // first byte of the first other character.
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  const auto trimmed = utf::trim(s);
  // The pointer of an empty view need not lie inside `s`, so the subtraction below is kept for
  // non-empty results.
  if (trimmed.empty()) return {};
  // The pointer difference is the length of the leading white space, which is kept: for "  ab " it
  // is 2, plus 2 for "ab", giving "  ab".
  return s.substr(0, static_cast<size_t>(trimmed.data() - s.data()) + trimmed.size());
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Skips the inserted text so it is not searched again. `from` must not be empty, or it would
    // match at every position.
    pos += to.size();
  }
  return s;
}

size_t count_non_overlapping(std::string_view s, std::string_view needle) {
  size_t n = 0;
  // Continues after the whole needle, so "****" holds two "**" and "***" holds one. The needle
  // must not be empty.
  for (size_t pos = s.find(needle); pos != std::string_view::npos; pos = s.find(needle, pos + needle.size())) ++n;
  return n;
}

// A letter for the punctuation rule: an ASCII letter, or an alphabetic character above U+00A9.
bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return c > 0xA9 && u::is_alphabetic(c);
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Returns nothing for digits outside ASCII, which digit_run accepts; callers then leave the match
// as it stood. An empty range gives 0. There is no overflow check, which is enough for the one to
// four digits passed here.
std::optional<unsigned> ascii_number(const std::vector<char32_t>& cps, size_t from, size_t to) {
  unsigned v = 0;
  for (size_t i = from; i < to; ++i) {
    if (!is_ascii_digit(cps[i])) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(cps[i] - '0');
  }
  return v;
}

// A run of one or two decimal digits at i (greedy; a third digit means no match here, since the
// pattern then needs a dot where the digit stands).
size_t digit_run(const std::vector<char32_t>& cps, size_t i, size_t max) {
  size_t n = 0;
  while (i + n < cps.size() && n < max && u::is_numeric(cps[i + n]) && !u::is_alphabetic(cps[i + n])) ++n;
  return n;
}

bool word_before(const std::vector<char32_t>& cps, size_t i) { return i > 0 && u::is_word(cps[i - 1]); }
bool word_at(const std::vector<char32_t>& cps, size_t i) { return i < cps.size() && u::is_word(cps[i]); }

// `\b(\d{1,2})\.(\d{2})(\s+[Uu]hr)\b`: on a match, sets the three groups and the end.
struct TimeMatch {
  // Each group is a half-open range of code point indexes. The third one starts at the white space
  // before "Uhr", so that spacing can be copied as it was.
  size_t h0, h1, m0, m1, u0, end;
};
std::optional<TimeMatch> match_time(const std::vector<char32_t>& cps, size_t i) {
  // In "14.30 Uhr" from index 0, the hour is 0 to 2, the minutes are 3 to 5, u0 is 5, "Uhr" starts
  // at 6 and end is 9.
  if (word_before(cps, i)) return std::nullopt;
  const size_t h = digit_run(cps, i, 2);
  if (h == 0) return std::nullopt;
  size_t p = i + h;
  if (p >= cps.size() || cps[p] != '.') return std::nullopt;
  const size_t m0 = ++p;
  if (digit_run(cps, m0, 2) != 2) return std::nullopt;
  p = m0 + 2;
  const size_t u0 = p;
  while (p < cps.size() && utf::is_white_space(cps[p])) ++p;
  // White space is required, which also rejects a third minute digit: "14.305 Uhr" does not match.
  if (p == u0) return std::nullopt;
  // The length test comes first so that p + 2 stays inside the vector.
  if (p + 3 > cps.size() || (cps[p] != 'U' && cps[p] != 'u') || cps[p + 1] != 'h' || cps[p + 2] != 'r') return std::nullopt;
  p += 3;
  // Rejects longer words such as "Uhrzeit".
  if (word_at(cps, p)) return std::nullopt;
  return TimeMatch{i, i + h, m0, m0 + 2, u0, p};
}

// `\b(\d{1,2})\.(\d{1,2})\.(\d{4})\b`
struct DateMatch {
  // The match ends with the year, so the year is the range from y0 to end.
  size_t d0, d1, mo0, mo1, y0, end;
};
std::optional<DateMatch> match_date(const std::vector<char32_t>& cps, size_t i) {
  if (word_before(cps, i)) return std::nullopt;
  const size_t d = digit_run(cps, i, 2);
  if (d == 0) return std::nullopt;
  size_t p = i + d;
  if (p >= cps.size() || cps[p] != '.') return std::nullopt;
  const size_t mo0 = ++p;
  const size_t mo = digit_run(cps, mo0, 2);
  if (mo == 0) return std::nullopt;
  p = mo0 + mo;
  if (p >= cps.size() || cps[p] != '.') return std::nullopt;
  const size_t y0 = ++p;
  if (digit_run(cps, y0, 4) != 4) return std::nullopt;
  p = y0 + 4;
  if (word_at(cps, p)) return std::nullopt;
  return DateMatch{i, i + d, mo0, mo0 + mo, y0, p};
}

std::string rewrite_times(const std::string& text) {
  const auto cps = decode(text);
  std::string out;
  size_t i = 0;
  while (i < cps.size()) {
    if (auto m = match_time(cps, i)) {
      const auto hour = ascii_number(cps, m->h0, m->h1);
      const auto minute = ascii_number(cps, m->m0, m->m1);
      // Both numbers are unsigned, so only upper limits are tested. "9.05 Uhr" becomes "9:05 Uhr"
      // with the hour unpadded, while "25.10 Uhr" is copied unchanged.
      if (hour && minute && *hour < 24 && *minute < 60) {
        out += encode(cps, m->h0, m->h1) + ":" + encode(cps, m->m0, m->m1) + encode(cps, m->u0, m->end);
      } else {
        out += encode(cps, m->h0, m->end);
      }
      i = m->end;
    } else {
      // Without a match, one character is copied and the search tries again at the next one.
      utf::append_utf8(out, cps[i++]);
    }
  }
  return out;
}

std::string rewrite_dates(const std::string& text) {
  const auto cps = decode(text);
  std::string out;
  size_t i = 0;
  while (i < cps.size()) {
    if (auto m = match_date(cps, i)) {
      const auto day = ascii_number(cps, m->d0, m->d1);
      const auto month = ascii_number(cps, m->mo0, m->mo1);
      const auto year = ascii_number(cps, m->y0, m->end);
      // The day is tested against 1 to 31 whatever the month is. A date outside these limits is
      // copied as written.
      if (day && month && year && *day >= 1 && *day <= 31 && *month >= 1 && *month <= 12 && *year >= 1900 &&
          *year <= 2099) {
        // Pads day and month to two digits: "3.4.2024" becomes "03.04.2024".
        out += fmt::format("{:02}.{:02}.{}", *day, *month, *year);
      } else {
        out += encode(cps, m->d0, m->end);
      }
      i = m->end;
    } else {
      utf::append_utf8(out, cps[i++]);
    }
  }
  return out;
}

std::string space_after_punctuation(const std::string& text) {
  const auto cps = decode(text);
  std::string out;
  for (size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    utf::append_utf8(out, c);
    // The first and last characters lack a neighbour on one side, so nothing is inserted after
    // them.
    if (i == 0 || i + 1 >= cps.size()) continue;
    const char32_t p = cps[i - 1];
    const char32_t n = cps[i + 1];
    // Letters are needed on both sides, so "ja,nein" becomes "ja, nein" while "3,5" and "12:30"
    // stay. Neighbours come from the input, so inserted spaces do not affect later decisions.
    if ((c == ',' || c == ';' || c == ':') && is_letter(p) && is_letter(n)) {
      out.push_back(' ');
    } else if ((c == '.' || c == '!' || c == '?') && is_letter(p) && u::is_upper(n)) {
      // Sentence marks need a capital after them: "Ende.Dann" is split, "amara.org" is not.
      out.push_back(' ');
    }
  }
  return out;
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

bool is_hallucination(std::string_view transcript) {
  const auto cps = decode(utf::trim(transcript));
  size_t from = 0, to = cps.size();
  while (from < to && is_strip_char(cps[from])) ++from;
  while (to > from && is_strip_char(cps[to - 1])) --to;
  const std::string t = u::to_lower(encode(cps, from, to));
  // Silence or a transcript such as "..." has nothing left after stripping and counts as a
  // hallucination.
  if (t.empty()) return true;
  bool alnum = false;
  for (size_t pos = 0; pos < t.size() && !alnum;) {
    const char32_t c = u::next(t, pos);
    alnum = c < 0x80 ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
                     : (u::is_alphabetic(c) || u::is_numeric(c));
  }
  // Symbols alone, such as a music note or a dash, carry no speech either.
  if (!alnum) return true;
  for (const auto phrase : HALLUCINATION_PHRASES) {
    if (t == phrase) return true;
  }
  for (const auto phrase : HALLUCINATION_PHRASES) {
    // Sizes are in bytes. "thanks for watching everyone" has 28 bytes and starts with a 19-byte
    // phrase, so it is under the limit of 69 and matches. The minimum of 4 keeps "you" and "bye"
    // to exact matches, as they begin many ordinary sentences.
    if (phrase.size() >= 4 && t.starts_with(phrase) && t.size() <= phrase.size() + 50) return true;
  }
  return false;
}

std::string clean_rewrite_output(std::string_view text) {
  std::string s(utf::trim(text));
  // Tags go wherever they stand, in this exact case only; the text between them stays.
  for (const auto tag : {"<ausgabe>", "</ausgabe>", "<output>", "</output>", "<eingabe>", "</eingabe>", "<input>", "</input>"}) {
    s = replace_all(std::move(s), tag, "");
  }

  std::string_view rest = trim_start(s);
  bool dropped = false;
  // 7 and 8 are the lengths of the two labels with their colons. The loop removes stacked labels,
  // so "Output: Ausgabe: Text" ends as "Text".
  while (rest.size() >= 7) {
    if (starts_with_any(rest, {"Output:", "output:", "OUTPUT:"})) {
      rest.remove_prefix(7);
    } else if (rest.size() >= 8 && starts_with_any(rest, {"Ausgabe:", "ausgabe:", "AUSGABE:"})) {
      rest.remove_prefix(8);
    } else {
      break;
    }
    dropped = true;
    rest = trim_start(rest);
  }
  // `rest` points into `s`, so a separate string is built from it before `s` is overwritten.
  if (dropped) s = std::string(rest);

  s = space_after_punctuation(s);
  s = rewrite_times(s);
  s = rewrite_dates(s);
  // Trims again because a removed tag can leave white space at the edge, as in "Text </output>".
  return std::string(utf::trim(s));
}

std::string guard_rewrite_output(std::string_view raw, std::string_view out) {
  const std::string_view raw_t = utf::trim(raw);
  const std::string_view out_t = utf::trim(out);
  // Lengths are counted in characters, so umlauts do not make a text look longer.
  const size_t raw_chars = u::char_count(raw_t);
  const size_t out_chars = u::char_count(out_t);

  // An empty answer would inject nothing and lose the dictation.
  if (out_t.empty()) {
    klog::warn(kTarget, "output empty after cleaning, falling back to raw transcript", {{"raw_chars", raw_chars}});
    return std::string(raw_t);
  }
  // Integer arithmetic rounds the limit down: 21 raw characters give 378 / 10 = 37, so 38
  // characters fall back. Raw texts of up to 20 characters are exempt and may grow by any factor.
  if (raw_chars > 20 && out_chars > raw_chars * 18 / 10) {
    const double ratio = static_cast<double>(out_chars) / static_cast<double>(raw_chars);
    klog::warn(kTarget, "output too long, suspected prompt-injection rewrite, falling back to raw transcript",
               {{"raw_chars", raw_chars}, {"out_chars", out_chars}, {"ratio", ratio}});
    return std::string(raw_t);
  }

  // Bold text has an opening and a closing mark, so "**a**" counts once.
  const size_t bold_count = count_non_overlapping(out_t, "**") / 2;
  // The line break is part of the search, so a rule on the very first line is not counted.
  const size_t hr_count = count_non_overlapping(out_t, "\n---");
  size_t heading_count = 0, bullet_count = 0;
  std::string_view rest = out_t;
  while (true) {
    const auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_start(line);
    if (starts_with_any(line, {"# ", "## ", "### "})) ++heading_count;
    if (starts_with_any(line, {"- ", "* ", "1. ", "2. ", "3. ", "4. "})) ++bullet_count;
    // The last line has no line break, so the loop ends after that line has been counted.
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 1);
  }
  // The counts are added up, so two markers pass and three fall back. A line such as "- **x**"
  // counts twice, once as bullet and once as bold.
  if (bold_count + heading_count + hr_count + bullet_count > 2) {
    klog::warn(kTarget, "output contains chat-style structure markers, falling back to raw transcript",
               {{"bold_count", bold_count}, {"heading_count", heading_count}, {"hr_count", hr_count},
                {"bullet_count", bullet_count}});
    return std::string(raw_t);
  }

  std::string result(out_t);
  // Only dashes with a space on both sides become commas, so a range such as "2019–2021" stays.
  // The raw transcript returned above does not go through this.
  result = replace_all(std::move(result), " \u2014 ", ", ");
  result = replace_all(std::move(result), " \u2013 ", ", ");
  return result;
}

std::string finalize_for_injection(std::string_view text) {
  const auto t = trim_end(text);
  // Empty input stays empty, so no lone space is inserted.
  if (t.empty()) return {};
  // Leading white space is kept and the end gets exactly one space, so "Hallo\n" becomes "Hallo "
  // and text inserted next does not stick to it.
  return std::string(t) + " ";
}

}  // namespace kestavion_core
