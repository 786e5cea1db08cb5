/*
 * Sets environment variables through ScopedEnv and checks which directory data_dir() derives from
 * them and which values override_value() accepts. From the third block on, the variables of higher
 * rank are nullopt, so that the next one in order decides.
 */
#include "kestavion_platform/data_dir.hpp"
#include "kestavion_platform/env.hpp"

#include <gtest/gtest.h>

using kestavion_platform::data_dir;
using kestavion_platform::env::ScopedEnv;

TEST(DataDir, RuleInOrder) {
  {
    ScopedEnv e({{"KESTAVION_DATA_DIR", " /x "}, {"APPDATA", "/appdata"}});
    EXPECT_EQ(data_dir(), std::filesystem::path(" /x "));  // untrimmed, wins over APPDATA
  }
  {
    // Empty still counts as set: no later variable is consulted, whereas override_value() below
    // turns a blank value into nullopt.
    ScopedEnv e({{"KESTAVION_DATA_DIR", ""}});
    EXPECT_EQ(data_dir(), std::filesystem::path(""));  // empty: paths become relative
  }
  {
    ScopedEnv e({{"KESTAVION_DATA_DIR", std::nullopt}, {"APPDATA", "/appdata"}});
    EXPECT_EQ(data_dir(), std::filesystem::path("/appdata/Kestavion"));
  }
  {
    ScopedEnv e({{"KESTAVION_DATA_DIR", std::nullopt}, {"APPDATA", std::nullopt}, {"XDG_DATA_HOME", "/xdg"}});
    EXPECT_EQ(data_dir(), std::filesystem::path("/xdg/Kestavion"));
  }
  {
    // Only the HOME rule inserts .local/share; the other bases get Kestavion appended directly.
    ScopedEnv e({{"KESTAVION_DATA_DIR", std::nullopt}, {"APPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
                 {"HOME", "/home/u"}});
    EXPECT_EQ(data_dir(), std::filesystem::path("/home/u/.local/share/Kestavion"));
  }
  {
    // With none of the four there is no fallback directory, so callers must handle nullopt.
    ScopedEnv e({{"KESTAVION_DATA_DIR", std::nullopt}, {"APPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
                 {"HOME", std::nullopt}});
    EXPECT_EQ(data_dir(), std::nullopt);
  }
}

TEST(Env, OverrideValueNeedsValidNonBlankUtf8) {
  // The byte 0xff never occurs in UTF-8. Blankness is only tested, not trimmed away: " x " keeps
  // both spaces.
  ScopedEnv e({{"KV_A", "  "}, {"KV_B", "\xff"}, {"KV_C", " x "}, {"KV_D", std::nullopt}});
  EXPECT_EQ(kestavion_platform::env::override_value("KV_A"), std::nullopt);
  EXPECT_EQ(kestavion_platform::env::override_value("KV_B"), std::nullopt);
  EXPECT_EQ(kestavion_platform::env::override_value("KV_C"), " x ");
  EXPECT_EQ(kestavion_platform::env::override_value("KV_D"), std::nullopt);
}
