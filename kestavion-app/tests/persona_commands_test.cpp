// The persona commands through the dispatcher, on the same cells the pipeline reads.
#include "app_fixture.hpp"

#include "kestavion_persona/builtins.hpp"

using namespace app_test;

// Runs the persona commands as one sequence on shared state: the built-in personas go in first,
// are listed, then one is switched to, and the refusals at the end are judged against that switch.
TEST_F(AppFixture, PersonaCommandsListSwitchAndRefuseUnknownIds) {
  state->personas.set(kestavion_persona::builtin_personas());
  const auto list = call("list_personas");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 4u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : (*list)[0].items()) keys.push_back(key);
  // Vectors compare element by element, so this pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "rewrite_enabled", "rewrite_provider", "rewrite_model"}));
  EXPECT_EQ((*list)[0]["id"], "roh");
  EXPECT_EQ((*list)[3]["id"], "email-de");
  EXPECT_EQ((*list)[3]["rewrite_provider"], "mistral");
  EXPECT_EQ(answer("get_active_persona"), R"("roh")");

  EXPECT_EQ(answer("set_active_persona", {{"id", "email-de"}}), "null");
  EXPECT_EQ(answer("get_active_persona"), R"("email-de")");
  // The switch must show beyond the command's own answer: in the cell the pipeline reads and in
  // the config as loaded afresh.
  EXPECT_EQ(state->pipeline_cells().active_persona.read([](const auto& p) { return p.id; }), "email-de");
  EXPECT_EQ(kestavion_core::config::load_config().app_styles.default_, "email-de");

  // Differs from the id accepted above only in case, so ids must match exactly.
  EXPECT_EQ(answer("set_active_persona", {{"id", "Email-DE"}}), "ERR:Profil „Email-DE\" nicht gefunden");
  EXPECT_EQ(answer("set_active_persona"), "ERR:command set_active_persona missing required key id");
  // Neither the unknown id nor the missing one may disturb the earlier choice.
  EXPECT_EQ(answer("get_active_persona"), R"("email-de")");
}
