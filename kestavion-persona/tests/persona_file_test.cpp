/*
 * Checks how a persona is written to a TOML file named after its id and read back. Writing is
 * pinned by exact text and by round trips with awkward strings, reading by tables of bad input
 * with the message each must give. The text functions persona_to_toml and parse_persona_toml sit
 * beneath write_persona_file and load_persona_file, which report failures as a PersonaLoadError
 * whose kind separates I/O trouble, TOML that cannot be read and a persona that cannot be stored.
 * Files live in a temporary folder per test.
 */
#include "kestavion_persona/builtins.hpp"
#include "kestavion_persona/persona_file.hpp"

#include "kestavion_testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using namespace kestavion_persona;
using kestavion_testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Fills each field, including the optional max_tokens, so that the exact-text test sees all the
// keys. The name holds quotes and the two prompts hold line breaks, which makes the writer use
// both of its string forms.
Persona full_persona() {
  Persona p;
  p.persona = {"kunde", "Kunden-Mail \"B2B\"", "Förmlich, mit Grußformel."};
  p.stt = {"mistral_voxtral", "voxtral-mini-latest", SttLanguage::En, {"Kestavion", "Tuvamo", "API-Key"}};
  p.rewrite.enabled = true;
  p.rewrite.provider = "mistral";
  p.rewrite.model = "mistral-small-latest";
  p.rewrite.system_prompt = "Du formatierst E-Mails.\nKEINE Antworten.";
  p.rewrite.user_template = "Eingabe: {raw}\nAusgabe:";
  p.rewrite.temperature = 0.2f;
  p.rewrite.max_tokens = 400;
  p.rewrite.few_shot = {{"hallo team", "Hallo Team,"}, {"danke", "Danke!"}};
  p.output.mode = "sendinput";
  return p;
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Holds the required fields and ends inside the [stt] table, so a bare key appended to it belongs
// to `stt`. Adding a second `model` line, for instance, makes a duplicate key.
const std::string kHead = "[persona]\nid = \"p\"\nname = \"P\"\n[stt]\nprovider = \"x\"\nmodel = \"m\"\nlanguage = \"de\"\n";

}  // namespace

TEST(PersonaFile, FullPersonaIsWrittenExactly) {
  auto text = persona_to_toml(full_persona());
  ASSERT_TRUE(text);
  // Texts with a line break use triple quotes and start on the next line, since TOML drops a break
  // right after the opening quotes. Three hints go one per line with a trailing comma. The
  // temperature is 0.2f widened to a double, hence the long number.
  EXPECT_EQ(*text,
            "[persona]\n"
            "id = \"kunde\"\n"
            "name = \"Kunden-Mail \\\"B2B\\\"\"\n"
            "description = \"Förmlich, mit Grußformel.\"\n"
            "\n"
            "[stt]\n"
            "provider = \"mistral_voxtral\"\n"
            "model = \"voxtral-mini-latest\"\n"
            "language = \"en\"\n"
            "context_bias = [\n"
            "    \"Kestavion\",\n"
            "    \"Tuvamo\",\n"
            "    \"API-Key\",\n"
            "]\n"
            "\n"
            "[rewrite]\n"
            "enabled = true\n"
            "provider = \"mistral\"\n"
            "model = \"mistral-small-latest\"\n"
            "system_prompt = \"\"\"\n"
            "Du formatierst E-Mails.\n"
            "KEINE Antworten.\"\"\"\n"
            "user_template = \"\"\"\n"
            "Eingabe: {raw}\n"
            "Ausgabe:\"\"\"\n"
            "temperature = 0.20000000298023224\n"
            "max_tokens = 400\n"
            "\n"
            "[[rewrite.few_shot]]\n"
            "user = \"hallo team\"\n"
            "assistant = \"Hallo Team,\"\n"
            "\n"
            "[[rewrite.few_shot]]\n"
            "user = \"danke\"\n"
            "assistant = \"Danke!\"\n"
            "\n"
            "[output]\n"
            "mode = \"sendinput\"\n");
}

// Texts that could end a string, start a table, or change what the reader sees, in every text
// field: each comes back byte for byte through a file.
TEST(PersonaFile, HostileTextsRoundTripThroughAFile) {
  // Among the traps: three quotes end a multi-line string, a leading line break is dropped unless
  // the writer adds one of its own, a backslash at a line end swallows the break, and a carriage
  // return could be lost in newline handling.
  const std::string hostile[] = {
      "",
      " ",
      "\"",
      "\"\"\"",
      "x\"\"\"\"\"\"",
      "\"\n\"\"\n\"\"\"",
      "'''",
      "\\",
      "\\n is no line break",
      "ends in backslash\\",
      "backslash before line break\\\nnext",
      "\n",
      "\nleading line break",
      "\n\n\n",
      "\r\n",
      "\r",
      "tab\there",
      std::string("\x01\x1f\x7f\x08\x0c", 5),
      "# no comment",
      "[persona]\nid = \"evil\"",
      "key = \"value\"\n[[rewrite.few_shot]]",
      "Grüße € 😀 \u2028 \u00a0",
  };
  TempDir dir("kv-persona-file");
  for (const auto& s : hostile) {
    // The id keeps its value, since it names the file and many of these texts would be refused
    // there.
    Persona p = full_persona();
    p.persona.name = s;
    p.persona.description = s + "d";
    p.stt.provider = s;
    p.stt.model = s;
    // Three entries select the form with one entry per line, and the repeat shows that equal hints
    // are not merged.
    p.stt.context_bias = {s, "x" + s, s};
    p.rewrite.provider = s;
    p.rewrite.model = s;
    p.rewrite.system_prompt = s;
    // Puts the text both at the start and at the end, next to the opening and the closing quotes.
    p.rewrite.user_template = s + "{raw}" + s;
    p.rewrite.few_shot = {{s, s + s}};
    p.output.mode = s;
    // Each round writes to the same kunde.toml, so replacing an earlier file is exercised as well.
    ASSERT_TRUE(write_persona_file(dir.path(), p)) << s;
    auto back = load_persona_file(dir.path() / "kunde.toml");
    ASSERT_TRUE(back) << back.error().display() << "\n" << kestavion_testing::read_file(dir.path() / "kunde.toml");
    EXPECT_EQ(*back, p) << s;
  }
}

TEST(PersonaFile, WriteReplacesTheFileAndRefusesIdsThatAreNoFileName) {
  TempDir dir("kv-persona-file");
  Persona p = builtin_personas()[1];
  // The old content is not a persona at all, and the write still succeeds and replaces it.
  write_text(dir.path() / "standard.toml", "user edit");
  ASSERT_TRUE(write_persona_file(dir.path(), p));
  EXPECT_EQ(kestavion_testing::read_file(dir.path() / "standard.toml"), *persona_to_toml(p));
  EXPECT_FALSE(fs::exists(dir.path() / "standard.toml.tmp"));

  // Path separators of both kinds are refused, and so are two dots in a row, even inside a name
  // such as "a..b". The last entry needs its explicit length, because a plain C string would end
  // at the zero byte.
  const std::string refused[] = {"", "a/b", "/abs", "a\\b", "..", "../up", "a..b", std::string("a\0b", 3)};
  for (const auto& id : refused) {
    p.persona.id = id;
    auto w = write_persona_file(dir.path(), p);
    ASSERT_FALSE(w) << id;
    EXPECT_EQ(w.error().kind, PersonaLoadError::Kind::InvalidPersona) << id;
    EXPECT_TRUE(w.error().display().starts_with("invalid persona: ")) << w.error().display();
  }
  // One entry remains, standard.toml: no refused id left a file or a temporary behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A record the writer cannot turn into TOML names its id.
  p.persona.id = "kaputt";
  // The byte 0xFF cannot occur in UTF-8. The id is a valid file name, so this gets past the id
  // check and fails while the text is built.
  p.persona.name = "\xff";
  auto bad = write_persona_file(dir.path(), p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid persona: serialize kaputt: text is not valid UTF-8");

  // The folder must exist.
  p.persona.name = "ok";
  // The name has to be repaired first, or the encoding error could hide the folder error tested
  // here.
  auto missing = write_persona_file(dir.path() / "nope", p);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PersonaLoadError::Kind::Io);
  EXPECT_TRUE(missing.error().display().starts_with("io: ")) << missing.error().display();
}

TEST(PersonaFile, LoadErrors) {
  TempDir dir("kv-persona-file");
  struct Case {
    const char* what;
    std::string content;  // not written when "<none>"
    PersonaLoadError::Kind kind;
    std::string display_contains;
  };
  const std::string many(30'000, '.');
  // One part plus 29,999 times ".a" gives 30,000 parts in 59,999 bytes.
  std::string dotted = "a";
  for (int i = 1; i < 30'000; ++i) dotted += ".a";
  // In the UTF-8 case 0xC3 opens a two-byte sequence that 0x28 cannot continue. Empty text is
  // valid TOML, so there the complaint is the missing `persona`. The 10,000 braces are left open,
  // yet the depth is what gets reported. The oversized case puts its bulk in a TOML comment, so
  // the length alone is at fault.
  const Case cases[] = {
      {"missing", "<none>", PersonaLoadError::Kind::Io, "io: No such file or directory (os error 2)"},
      {"not UTF-8", kHead + "[output]\nmode = \"\xc3\x28\"\n", PersonaLoadError::Kind::Io, "io: stream did not contain valid UTF-8"},
      {"empty", "", PersonaLoadError::Kind::TomlParse, "toml parse: missing field `persona` at line 1 column 1"},
      {"no language", "[persona]\nid = \"p\"\nname = \"P\"\n[stt]\nprovider = \"x\"\nmodel = \"m\"\n",
       PersonaLoadError::Kind::TomlParse, "missing field `language`"},
      {"duplicate key", kHead + "model = \"n\"\n", PersonaLoadError::Kind::TomlParse, "toml parse: "},
      {"syntax", "[persona\n", PersonaLoadError::Kind::TomlParse, "at line 1 column "},
      // A 60 KB file with one dotted key of 30,000 parts: refused before the TOML reader recurses.
      {"30,000-part dotted key", kHead + dotted + " = 1\n", PersonaLoadError::Kind::TomlParse,
       "toml parse: document nested too deeply"},
      {"deep inline tables", kHead + "x = " + std::string(10'000, '{'), PersonaLoadError::Kind::TomlParse,
       "toml parse: document nested too deeply"},
      {"too large", kHead + "# " + std::string(kMaxPersonaFileBytes, 'x') + "\n", PersonaLoadError::Kind::TomlParse,
       "toml parse: document too large"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir.path() / "case.toml";
    // Clears the previous case's file, so that the "missing" case finds none. Removing a file that
    // does not exist is no error.
    fs::remove(path);
    if (std::string_view(c.content) != "<none>") write_text(path, c.content);
    auto r = load_persona_file(path);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().display();
    EXPECT_NE(r.error().display().find(c.display_contains), std::string::npos) << c.what << ": " << r.error().display();
  }
  // Without `rewrite` and `output` the defaults apply.
  write_text(dir.path() / "min.toml", kHead);
  auto min = load_persona_file(dir.path() / "min.toml");
  ASSERT_TRUE(min) << min.error().display();
  // A file without [rewrite] gives the `absent` set of values, which differs from a [rewrite]
  // table that is present but empty.
  EXPECT_EQ(min->rewrite, RewriteConfig::absent());
  EXPECT_EQ(min->output.mode, "clipboard");
}

// A TOML date or time is a value of its own kind: every field refuses it with the type message,
// in place of a table as well as in place of a value or a few-shot pair.
TEST(PersonaFile, DatesAndTimesAreRefusedInEveryField) {
  // Kept apart from the `stt` text so a case can swap out either table.
  const std::string persona = "[persona]\nid = \"p\"\nname = \"P\"\n";
  const std::string stt = "[stt]\nprovider = \"x\"\nmodel = \"m\"\nlanguage = \"de\"\n";
  struct Case {
    std::string toml;
    std::string message;
  };
  // Top-level keys such as `rewrite = ...` come before the first table header, since a key after a
  // header belongs to that table. The dates stand without quotes; quoted, they would be ordinary
  // strings and pass as text.
  const Case cases[] = {
      {"persona = 1979-05-27\n" + stt, "invalid type: date `1979-05-27`, expected struct PersonaMeta"},
      {"stt = 07:32:00\n" + persona, "invalid type: time `07:32:00`, expected struct SttConfig"},
      {"rewrite = 1979-05-27\n" + persona + stt, "invalid type: date `1979-05-27`, expected struct RewriteConfig"},
      {"output = 1979-05-27T07:32:00Z\n" + persona + stt,
       "invalid type: date-time `1979-05-27T07:32:00Z`, expected struct OutputConfig"},
      {persona + stt + "[rewrite]\nfew_shot = [1979-05-27]\n",
       "invalid type: date `1979-05-27`, expected struct FewShotExample"},
      {persona + stt + "[rewrite]\nfew_shot = [{ user = \"u\", assistant = 1979-05-27 }]\n",
       "invalid type: date `1979-05-27`, expected a string"},
      {persona + stt + "[rewrite]\ntemperature = 07:32:00\n", "invalid type: time `07:32:00`, expected f32"},
      {persona + stt + "[rewrite]\nmax_tokens = 1979-05-27\n", "invalid type: date `1979-05-27`, expected u32"},
      {persona + stt + "[rewrite]\nenabled = 1979-05-27\n", "invalid type: date `1979-05-27`, expected a boolean"},
      {persona + "[stt]\nprovider = \"x\"\nmodel = \"m\"\nlanguage = 1979-05-27\n",
       "invalid type: date `1979-05-27`, expected string or table"},
      {persona + "[stt]\nprovider = \"x\"\nmodel = \"m\"\nlanguage = \"de\"\ncontext_bias = [1979-05-27]\n",
       "invalid type: date `1979-05-27`, expected a string"},
      {"[persona]\nid = 1979-05-27\nname = \"P\"\n" + stt, "invalid type: date `1979-05-27`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = parse_persona_toml(c.toml);
    ASSERT_FALSE(r) << c.toml;
    // Calling the parser directly gives the message without the "toml parse: " prefix that the
    // file loader adds.
    EXPECT_TRUE(r.error().starts_with(c.message + " at line ")) << c.toml << "\n-> " << r.error();
  }
}
