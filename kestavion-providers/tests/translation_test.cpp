#include "kestavion_providers/translation.hpp"

#include <gtest/gtest.h>

using namespace kestavion_providers;

TEST(Translation, LanguageNamesAreExactMatches) {
  EXPECT_EQ(translation_language_name("en"), "Englische");
  EXPECT_EQ(translation_language_name("EN"), "Zielsprache");
  EXPECT_EQ(translation_language_name("ja"), "Zielsprache");
  EXPECT_EQ(translation_language_name("auto"), "die erkannte Quellsprache");
  EXPECT_EQ(translation_language_name("fr"), "Französische");
  EXPECT_EQ(translation_language_name("hu"), "Ungarische");
}

TEST(Translation, PromptAndSettingsFromAutoToGerman) {
  const auto s = translation_rewrite_settings("auto", "de");
  EXPECT_TRUE(s.system_prompt.starts_with("DU BIST EIN ÜBERSETZER, KEIN GESPRÄCHSPARTNER.\n\n"));
  EXPECT_NE(s.system_prompt.find("\nQuellsprache: die erkannte Quellsprache. Zielsprache: Deutsche.\n"), std::string::npos);
  EXPECT_NE(s.system_prompt.find("\n1. Gib die Ausgabe ausschließlich in der Zielsprache (Deutsche) aus.\n"), std::string::npos);
  EXPECT_TRUE(s.system_prompt.ends_with("\n\nAUSGABE: Ausschließlich die fertige Übersetzung."));
  EXPECT_EQ(s.system_prompt.find('{'), std::string::npos);
  EXPECT_EQ(s.user_template, "Eingabe:\n{raw}\n\nUebersetzung:\n");
  EXPECT_EQ(s.model, "mistral-small-latest");
  EXPECT_EQ(s.temperature, 0.3f);
  EXPECT_EQ(s.max_tokens, 1500u);
  EXPECT_TRUE(s.few_shot.empty());
  EXPECT_EQ(translation_label("auto", "de"), "Uebersetzer auto -> de");
  // Names are inserted as they are, even when they look like placeholders.
  EXPECT_EQ(translation_system_prompt("{1}", "X").find("Quellsprache: {1}. Zielsprache: X."), 
            translation_system_prompt("{1}", "X").find("Quellsprache: "));
}
