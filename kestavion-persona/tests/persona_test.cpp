/*
 * Pins how a persona record is converted to and from JSON and TOML text, without touching the
 * disk. Both readers return either a persona or a message, and the tables fix which input is
 * accepted and how a refusal is worded. Both writers are checked by exact text and by reading
 * their output back. The two forms differ in places, such as float digits and an unset max_tokens,
 * so several tests look at the same value in each.
 */
#include "kestavion_persona/builtins.hpp"
#include "kestavion_persona/persona.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace kestavion_persona;

namespace {

// The smallest accepted record: id and name, plus the three required `stt` fields.
const char* kMinimalJson = R"({"persona":{"id":"p","name":"P"},"stt":{"provider":"x","model":"m","language":"de"}})";

// A JSON persona with `rewrite` replaced by the given object text.
std::string with_rewrite(const std::string& rewrite) {
  // The text is spliced in as it stands, so a case can also pass something that is no object, such
  // as "[]".
  return R"({"persona":{"id":"p","name":"P"},"stt":{"provider":"x","model":"m","language":"de"},"rewrite":)" +
         rewrite + "}";
}

// "<ok>" matches none of the expected messages, so a case that should fail but is accepted shows
// up as a mismatch.
std::string error_of(const std::expected<Persona, std::string>& r) { return r ? std::string("<ok>") : r.error(); }

// Searching backwards from position 0 can match at the start alone, so the rest of the string is
// not scanned.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

TEST(PersonaRecord, AbsentPartsAndFieldsTakeTheirDefaults) {
  auto minimal = persona_from_json_text(kMinimalJson);
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->persona.description, "");
  EXPECT_TRUE(minimal->stt.context_bias.empty());
  // A record without `rewrite` does not get a default RewriteConfig. It gets the `absent` set:
  // empty provider, empty template and temperature 0.
  EXPECT_EQ(minimal->rewrite, RewriteConfig::absent());
  EXPECT_EQ(minimal->rewrite.provider, "");
  EXPECT_EQ(minimal->rewrite.user_template, "");
  EXPECT_EQ(minimal->rewrite.temperature, 0.0f);
  EXPECT_FALSE(minimal->rewrite.enabled);
  EXPECT_EQ(minimal->output.mode, "clipboard");

  auto empty_rewrite = persona_from_json_text(with_rewrite("{}"));
  ASSERT_TRUE(empty_rewrite) << empty_rewrite.error();
  // An empty object is present, so its fields fall back one by one to provider "noop", template
  // "{raw}" and temperature 0.2. Mixing up the two sets would change what a stored persona reads
  // back as.
  EXPECT_EQ(empty_rewrite->rewrite, RewriteConfig{});
  EXPECT_EQ(empty_rewrite->rewrite.provider, "noop");
  EXPECT_EQ(empty_rewrite->rewrite.user_template, "{raw}");
  EXPECT_EQ(empty_rewrite->rewrite.temperature, 0.2f);
  EXPECT_FALSE(empty_rewrite->rewrite.max_tokens.has_value());

  auto empty_output = persona_from_json_text(
      R"({"persona":{"id":"p","name":"P"},"stt":{"provider":"x","model":"m","language":"de"},"output":{}})");
  ASSERT_TRUE(empty_output);
  EXPECT_EQ(empty_output->output.mode, "clipboard");
}

TEST(PersonaRecord, JsonValuesAndRefusals) {
  struct Case {
    std::string json;
    std::string error_prefix;  // empty: accepted
  };
  // max_tokens covers 0 to 4294967295, so 4294967296 is one too many and refused by value. 800.0
  // and 4e2 are refused by type although they are whole numbers, the latter shown as 400.0. A null
  // is fine for max_tokens, which may be unset, but not for the temperature. Language names are
  // case-sensitive, and unknown keys are ignored at the levels tried here, nested values included.
  const Case cases[] = {
      {with_rewrite(R"({"max_tokens":0})"), ""},
      {with_rewrite(R"({"max_tokens":4294967295})"), ""},
      {with_rewrite(R"({"max_tokens":null})"), ""},
      {with_rewrite(R"({"max_tokens":-1})"), "invalid value: integer `-1`, expected u32 at line 1 column "},
      {with_rewrite(R"({"max_tokens":4294967296})"), "invalid value: integer `4294967296`, expected u32"},
      {with_rewrite(R"({"max_tokens":800.0})"), "invalid type: floating point `800.0`, expected u32"},
      {with_rewrite(R"({"max_tokens":4e2})"), "invalid type: floating point `400.0`, expected u32"},
      {with_rewrite(R"({"temperature":1})"), ""},
      {with_rewrite(R"({"temperature":null})"), "invalid type: null, expected f32"},
      {with_rewrite(R"({"enabled":"yes"})"), "invalid type: string \"yes\", expected a boolean"},
      {with_rewrite(R"({"few_shot":[{"user":"a"}]})"), "missing field `assistant`"},
      {with_rewrite(R"({"few_shot":["a"]})"), "invalid type: string \"a\", expected struct FewShotExample"},
      {with_rewrite(R"({"few_shot":{}})"), "invalid type: map, expected a sequence"},
      {with_rewrite("[]"), "invalid type: sequence, expected struct RewriteConfig"},
      {R"({"persona":{"id":"p","name":"P"},"stt":{"provider":"x","model":"m","language":"DE"}})",
       "unknown variant `DE`, expected one of `de`, `en`, `ru`, `auto`"},
      {R"({"persona":{"id":"p","name":"P"},"stt":{"provider":"x","model":"m","language":"fr"}})",
       "unknown variant `fr`, expected one of `de`, `en`, `ru`, `auto`"},
      {R"({"persona":{"id":"p","name":"P"},"stt":{"provider":"x","model":"m","language":"auto"}})", ""},
      {R"({"persona":{"id":"p","name":"P"},"stt":{"provider":"x","model":"m"}})", "missing field `language`"},
      {R"({"persona":{"id":"p","name":"P"}})", "missing field `stt`"},
      {R"({"persona":{"name":"P"},"stt":{"provider":"x","model":"m","language":"de"}})", "missing field `id`"},
      {R"({"persona":"p","stt":{}})", "invalid type: string \"p\", expected struct PersonaMeta"},
      {R"([])", "invalid type: sequence, expected struct Persona"},
      {R"({"persona":{"id":"p","name":"P"},"stt":{"provider":"x","model":"m","language":"de","context_bias":[1]}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"persona":{"id":"p","name":"P","extra":[1,{}]},"stt":{"provider":"x","model":"m","language":"de","x":1},"more":true})",
       ""},
      {R"({"persona":{"id":"p","name":"P"},"stt":{"provider":"x","model":"m","language":"de"}} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = persona_from_json_text(c.json);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r.has_value()) << c.json << " -> " << error_of(r);
    } else {
      EXPECT_TRUE(starts_with(error_of(r), c.error_prefix)) << c.json << " -> " << error_of(r);
    }
  }
  // Checks the values and not just acceptance: an integer temperature becomes a float, and the
  // largest max_tokens arrives without wrapping.
  auto t = persona_from_json_text(with_rewrite(R"({"temperature":1, "max_tokens": 4294967295})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rewrite.temperature, 1.0f);
  EXPECT_EQ(t->rewrite.max_tokens, 4294967295u);
}

TEST(PersonaRecord, DuplicateKeysRefusedInTheCacheFormLastWinsFromTheServer) {
  // Two complete `persona` objects, so the outcome tells which of them was used.
  const std::string json =
      R"({"persona":{"id":"a","name":"A"},"persona":{"id":"b","name":"B"},"stt":{"provider":"x","model":"m","language":"de"}})";
  EXPECT_TRUE(starts_with(error_of(persona_from_json_text(json)), "duplicate field `persona` at line 1 column "));
  // The mode is a choice of the caller. The default refuses a repeated key, and LastWins takes the
  // second object, so the id is "b".
  auto last = persona_from_json_text(json, DuplicateKeys::LastWins);
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->persona.id, "b");
  // Equal values are still a duplicate.
  EXPECT_TRUE(starts_with(error_of(persona_from_json_text(with_rewrite(R"({"model":"x","model":"x"})"))),
                          "duplicate field `model`"));
}

TEST(PersonaRecord, OutputModeAndHintsAreKeptAsWritten) {
  auto p = persona_from_json_text(
      R"({"persona":{"id":"p","name":"P"},"stt":{"provider":"x","model":"m","language":"auto","context_bias":["two words","Kestavion"]},"output":{"mode":"SendInput"}})");
  ASSERT_TRUE(p);
  // The reader neither lowers the case nor checks the mode against a list.
  EXPECT_EQ(p->output.mode, "SendInput");
  // A hint with a space stays a single entry.
  EXPECT_EQ(p->stt.context_bias, (std::vector<std::string>{"two words", "Kestavion"}));
  // `auto` gives no language code at all, while a fixed language gives its short name.
  EXPECT_EQ(request_language(p->stt.language), std::nullopt);
  EXPECT_EQ(request_language(SttLanguage::Ru), "ru");
}

TEST(PersonaJson, WritesEveryKeyInDeclarationOrder) {
  Persona p;
  p.persona = {"id", "Name", "Ä"};
  p.stt = {"prov", "mod", SttLanguage::En, {"a"}};
  p.rewrite.enabled = true;
  p.rewrite.temperature = 0.3f;
  p.rewrite.few_shot = {{"u", "a"}};
  // The temperature appears as 0.3, the short form of the 32-bit value, not as the
  // 0.30000001192092896 that a double would show. An unset max_tokens is written as null, so the
  // key is present in any case.
  EXPECT_EQ(kestavion_base::json::dump(persona_to_json(p)),
            R"({"persona":{"id":"id","name":"Name","description":"Ä"},)"
            R"("stt":{"provider":"prov","model":"mod","language":"en","context_bias":["a"]},)"
            R"("rewrite":{"enabled":true,"provider":"noop","model":"","system_prompt":"","user_template":"{raw}",)"
            R"("temperature":0.3,"max_tokens":null,"few_shot":[{"user":"u","assistant":"a"}]},)"
            R"("output":{"mode":"clipboard"}})");
  // Set before the round trip so that the numeric form is read back too, after null was covered
  // above.
  p.rewrite.max_tokens = 7;
  auto back = persona_from_json_text(kestavion_base::json::dump(persona_to_json(p)));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
}

TEST(PersonaJson, TemperatureBeyondTheFloatRangeStillReadsBack) {
  // A server value such as 1e39 reads as an infinite 32-bit temperature; the written record must
  // read back (a null temperature would be refused).
  auto from_server = persona_from_json_text(with_rewrite(R"({"temperature":1e39})"));
  // 1e39 fits a double but lies beyond the largest 32-bit float, about 3.4e38, so narrowing gives
  // infinity and not an error.
  ASSERT_TRUE(from_server) << from_server.error();
  EXPECT_TRUE(std::isinf(from_server->rewrite.temperature));
  // Both signs are tried, as the written form has to keep them apart.
  for (const float t : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
    Persona p = *from_server;
    p.rewrite.temperature = t;
    auto back = persona_from_json_text(kestavion_base::json::dump(persona_to_json(p)));
    ASSERT_TRUE(back) << back.error();
    // Infinities compare equal to themselves, so a direct comparison works here.
    EXPECT_EQ(back->rewrite.temperature, t);
  }
  Persona nan = *from_server;
  nan.rewrite.temperature = std::numeric_limits<float>::quiet_NaN();
  auto back = persona_from_json_text(kestavion_base::json::dump(persona_to_json(nan)));
  ASSERT_TRUE(back) << back.error();
  // NaN is unequal even to itself, so the test asks just for a value that is not finite. That also
  // allows a written form that reads back as infinity.
  EXPECT_FALSE(std::isfinite(back->rewrite.temperature));
}

TEST(PersonaToml, BuiltInRohIsWrittenExactly) {
  auto text = persona_to_toml(builtin_personas()[0]);
  ASSERT_TRUE(text);
  // TOML has no null, so an unset max_tokens is left out, while the JSON form writes null. Empty
  // lists stay on one line, `few_shot = []` included, in place of [[rewrite.few_shot]] tables. The
  // temperature keeps its ".0", which makes it a TOML float and not an integer.
  EXPECT_EQ(*text,
            "[persona]\n"
            "id = \"roh\"\n"
            "name = \"Roh\"\n"
            "description = \"Wörtliche Transkription, 100 % Original. Keine KI-Nachbearbeitung. Schnellster Modus.\"\n"
            "\n"
            "[stt]\n"
            "provider = \"mistral_voxtral\"\n"
            "model = \"voxtral-mini-latest\"\n"
            "language = \"auto\"\n"
            "context_bias = []\n"
            "\n"
            "[rewrite]\n"
            "enabled = false\n"
            "provider = \"noop\"\n"
            "model = \"\"\n"
            "system_prompt = \"\"\n"
            "user_template = \"\"\n"
            "temperature = 0.0\n"
            "few_shot = []\n"
            "\n"
            "[output]\n"
            "mode = \"clipboard\"\n");
}

TEST(PersonaToml, LayoutOfArraysFloatsAndPairs) {
  Persona p = builtin_personas()[1];
  p.stt.context_bias = {"Kestavion"};
  // In TOML the float is written with the digits of the widened double, where the JSON form shows
  // 0.1. Both read back to the same 32-bit value.
  p.rewrite.temperature = 0.1f;
  auto one = persona_to_toml(p);
  ASSERT_TRUE(one);
  // A single hint stays on one line. Longer lists are split, as the three-entry case below shows.
  EXPECT_NE(one->find("context_bias = [\"Kestavion\"]\n"), std::string::npos);
  EXPECT_NE(one->find("temperature = 0.10000000149011612\n"), std::string::npos);
  // The pairs have to follow the plain keys of `rewrite`: a key written after a
  // [[rewrite.few_shot]] header would belong to that pair.
  EXPECT_NE(one->find("max_tokens = 800\n\n[[rewrite.few_shot]]\nuser = "), std::string::npos);
  // rfind picks the last pair, so this says that all of them come before [output].
  EXPECT_LT(one->rfind("[[rewrite.few_shot]]"), one->find("[output]"));

  p.stt.context_bias = {"a", "b\"c", "d"};
  auto three = persona_to_toml(p);
  ASSERT_TRUE(three);
  EXPECT_NE(three->find("context_bias = [\n    \"a\",\n    \"b\\\"c\",\n    \"d\",\n]\n"), std::string::npos);
  // Reading the text again shows that the split layout and its trailing comma are valid TOML, not
  // just the expected characters.
  auto back = parse_persona_toml(*three);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
}

TEST(PersonaToml, EveryBuiltInRoundTripsThroughBothForms) {
  // Runs over the whole built-in list, so a persona added later is covered without a change here.
  for (const auto& p : builtin_personas()) {
    auto toml = persona_to_toml(p);
    ASSERT_TRUE(toml) << p.persona.id;
    auto from_toml = parse_persona_toml(*toml);
    ASSERT_TRUE(from_toml) << p.persona.id << ": " << from_toml.error();
    EXPECT_EQ(*from_toml, p) << p.persona.id;
    auto from_json = persona_from_json_text(kestavion_base::json::dump(persona_to_json(p)));
    ASSERT_TRUE(from_json) << p.persona.id << ": " << from_json.error();
    EXPECT_EQ(*from_json, p) << p.persona.id;
  }
  // Awkward texts survive the TOML writer too.
  Persona odd = builtin_personas()[0];
  // Tab, quote, backslash and two control characters, in a text without a line break.
  odd.persona.name = "tab\tquote\"back\\slash\x7f\x01";
  // Mixes both kinds of line ending, has three quotes in the middle and ends in a quote that would
  // touch the closing ones. A writer that escapes too little would end the string early.
  odd.rewrite.system_prompt = "line one\r\nline \"two\"\"\"\nend\"";
  odd.rewrite.user_template = "\"\"\"\"\"x\n\"\"";
  // The same hazards inside a few-shot pair, which is written under its own table header.
  odd.rewrite.few_shot = {{"\"a\"\n", "b\n\"\"\"\"\"\""}};
  auto toml = persona_to_toml(odd);
  ASSERT_TRUE(toml);
  auto back = parse_persona_toml(*toml);
  ASSERT_TRUE(back) << back.error() << "\n" << *toml;
  EXPECT_EQ(*back, odd);
  odd.persona.name = "\xff";
  // 0xFF is not valid UTF-8 and TOML text must be, so the writer returns an error and no text.
  EXPECT_FALSE(persona_to_toml(odd).has_value());
}

TEST(PersonaToml, ReadingRules) {
  // Ends inside [persona], so a bare key added after it lands in that table. The second `name`
  // case relies on this.
  const std::string head = "[persona]\nid = \"p\"\nname = \"P\"\n";
  struct Case {
    std::string toml;
    std::string error_contains;  // empty: accepted
  };
  // The last entry writes the whole persona with inline tables. It has to stay last, because the
  // check after the loop picks it by position.
  const Case cases[] = {
      {"", "missing field `persona`"},
      {head, "missing field `stt`"},
      {head + "[stt]\nprovider = \"x\"\nmodel = \"m\"\n", "missing field `language`"},
      {head + "[stt]\nprovider = \"x\"\nmodel = \"m\"\nlanguage = \"fr\"\n",
       "unknown variant `fr`, expected one of `de`, `en`, `ru`, `auto`"},
      {head + "[stt]\nprovider = \"x\"\nmodel = \"m\"\nlanguage = 5\n", "string or table"},
      {head + "[stt]\nprovider = \"x\"\nmodel = \"m\"\nlanguage = \"de\"\n[rewrite]\nmax_tokens = -1\n",
       "invalid value: integer `-1`, expected u32"},
      {head + "[stt]\nprovider = \"x\"\nmodel = \"m\"\nlanguage = \"de\"\n[rewrite]\nmax_tokens = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {head + "[stt]\nprovider = \"x\"\nmodel = \"m\"\nlanguage = \"de\"\n[rewrite]\nmodel = 1979-05-27\n",
       "expected a string"},
      {head + "name = \"Q\"\n", "name"},  // the TOML reader's own duplicate-key check
      {"persona = { id = \"p\", name = \"P\" }\nstt = { provider = \"x\", model = \"m\", language = \"en\" }\n"
       "rewrite = { temperature = 1, few_shot = [ { user = \"u\", assistant = \"a\" } ] }\n",
       ""},
  };
  for (const auto& c : cases) {
    auto r = parse_persona_toml(c.toml);
    if (c.error_contains.empty()) {
      EXPECT_TRUE(r.has_value()) << c.toml << " -> " << error_of(r);
    } else {
      EXPECT_NE(error_of(r).find(c.error_contains), std::string::npos) << c.toml << " -> " << error_of(r);
      // Reading errors have to say where they occurred, even when the expected fragment does not
      // mention a position.
      EXPECT_NE(error_of(r).find(" line "), std::string::npos) << error_of(r);
    }
  }
  auto inline_form = parse_persona_toml(cases[std::size(cases) - 1].toml);
  ASSERT_TRUE(inline_form);
  // The TOML integer 1 is accepted for a float field, as in JSON.
  EXPECT_EQ(inline_form->rewrite.temperature, 1.0f);
  EXPECT_EQ(inline_form->rewrite.few_shot, (std::vector<FewShotExample>{{"u", "a"}}));
  EXPECT_EQ(inline_form->output.mode, "clipboard");
}
