/*
 * Pins down the text side of logging: which events a filter string lets through, how an event
 * becomes one line, and how a test can record events. The filter and layout tests call
 * Filter::parse and format_line directly and so need no global logger state. The capture test
 * instead logs through the normal entry point and reads the records back.
 */
#include "kestavion_base/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace klog = kestavion_base::log;
using klog::Filter;
using klog::Level;

TEST(LogFilter, DirectivesAndDefaultLevel) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  };
  // A directive covers targets that begin with its name, without needing a "::" boundary:
  // "kestavion=info" reaches both kestavion_core::pipeline and kestavion_app. A bare level such as
  // "warn" applies to targets that no named directive covers.
  const Case cases[] = {
      {"kestavion=info,warn", Level::Info, "kestavion_core::pipeline", true},
      {"kestavion=info,warn", Level::Debug, "kestavion_app", false},
      {"kestavion=info,warn", Level::Info, "hyper::client", false},
      {"kestavion=info,warn", Level::Warn, "hyper::client", true},
      {"debug", Level::Debug, "anything", true},
      {"kestavion=info,kestavion_core::pipeline=trace", Level::Trace, "kestavion_core::pipeline", true},
      {"kestavion=info,kestavion_core::pipeline=trace", Level::Debug, "kestavion_audio", false},
      {"kestavion=off", Level::Error, "kestavion_app", false},
      {"kestavion=info", Level::Error, "other", false},  // no bare level: everything else off
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
  }
}

TEST(LogFilter, UnparsableTextsAreRejected) {
  // One bad directive rejects the whole text, even after a good one as in the last case. A text of
  // blanks and commas holds no directive and is rejected too.
  for (const char* bad : {"", " , ", "kestavion=loud", "=info", "kestavion=info,wurst level"})
    EXPECT_FALSE(Filter::parse(bad)) << bad;
}

TEST(LogLine, LayoutWithAndWithoutColour) {
  // The level is right-aligned to five characters, hence two blanks before WARN. regex_match has
  // to cover the whole string, so a trailing newline would fail the test.
  const std::string plain =
      klog::format_line(Level::Warn, "kestavion_app", "voxtral init failed", {{"error", "boom"}, {"n", 3}}, false);
  EXPECT_TRUE(std::regex_match(
      plain, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN kestavion_app: voxtral init failed error=boom n=3)")))
      << plain;
  // An empty value is shown as such (a modifier-only chord has no key), not as a cut-off line.
  EXPECT_TRUE(klog::format_line(Level::Info, "kestavion_hotkey::win", "hotkey registered (push-to-talk)",
                                {{"key", ""}, {"mods", R"(["Ctrl", "Win"])"}}, false)
                  .ends_with(R"(hotkey registered (push-to-talk) key="" mods=["Ctrl", "Win"])"));
  const std::string coloured = klog::format_line(Level::Info, "kestavion_app", "m", {}, true);
  // The colour code comes before the padding blank, so the padded level is coloured as a unit.
  EXPECT_NE(coloured.find("\x1b[32m INFO"), std::string::npos);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
}

// Outside texts cannot forge a second line or reach the terminal with escape sequences.
TEST(LogLine, ControlCharactersAreEscaped) {
  for (const bool colour : {false, true}) {
    const std::string line = klog::format_line(
        Level::Warn, "kestavion_app", "bad\nINFO forged",
        {{"title", "a\x1b[31mred\r\x07\x7f\tz"}, {"c1", "x\xc2\x9b" "2Jy Grüße"}}, colour);
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_NE(line.find("bad\\nINFO forged"), std::string::npos);
    // The tab before z is a real one in the expected text: tabs pass through unescaped.
    EXPECT_NE(line.find("a\\x1b[31mred\\r\\x07\\x7f\tz"), std::string::npos);
    EXPECT_NE(line.find("x\\u{9b}2Jy Grüße"), std::string::npos);
    // A coloured line holds the formatter's own escape sequences, so the absence of the escape
    // byte can be checked on the plain line alone.
    if (!colour) {
      EXPECT_EQ(line.find('\x1b'), std::string::npos);
    }
  }
}

TEST(LogCapture, RecordsEventsWithFields) {
  // The capture has to exist before the event is logged. Field values are recorded as text, so the
  // bool comes back as "true".
  klog::ScopedCapture cap;
  klog::debug("kestavion_x", "hidden by filter but captured", {{"flag", true}});
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].field("flag"), "true");
  EXPECT_TRUE(cap.contains(Level::Debug, "hidden by filter but captured", "kestavion_x"));
}
