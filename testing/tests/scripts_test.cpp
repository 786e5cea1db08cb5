// The top-level commands' plumbing: `make run` configures only a build folder that is not
// configured yet, and scripts/run-tests.sh runs all three parts of the tests whatever fails, with
// one summary line each and JOBS parallel C++ tests (stand-ins for ctest and npm record the calls).
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kestavion_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The code stays -1 unless the command exited normally, so death by a signal matches no expected
// exit code.
struct Run {
  int code = -1;
  std::string output;
};

// Runs a shell command line with its output in a file.
Run run(const kestavion_testing::TempDir& dir, const std::string& command) {
  // The redirection is appended to the command text, so in a list of commands it would cover only
  // the last. Each run in the same folder overwrites this file.
  const auto out = dir.path() / "run.out";
  const int status = std::system((command + " >'" + out.string() + "' 2>&1").c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, kestavion_testing::read_file(out)};
}

// The temporary stream is closed at the end of its statement, so the script is complete before it
// is made executable, which the lookup through PATH needs.
void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/bash\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(MakeRun, ConfiguresOnlyAFolderThatIsNotConfigured) {
  kestavion_testing::TempDir dir("kv-make");
  // With -n, make prints the recipe's commands instead of running them, so the checks read what
  // would be run.
  const auto make_n = [&](const fs::path& build) {
    return run(dir, "make -n -C '" KESTAVION_SOURCE_DIR "' run PRESET=dev BUILD_DIR='" + build.string() + "'");
  };
  const auto configured = dir.path() / "configured";
  fs::create_directory(configured);
  // This one file is enough for the folder to pass as configured.
  std::ofstream(configured / "build.ninja") << "# made by CMake\n";

  const auto again = make_n(configured);
  ASSERT_EQ(again.code, 0) << again.output;
  EXPECT_EQ(again.output.find("cmake --preset"), std::string::npos) << again.output;
  EXPECT_NE(again.output.find("bash scripts/install-deps.sh"), std::string::npos) << again.output;
  EXPECT_NE(again.output.find("--target program"), std::string::npos) << again.output;

  // This folder does not even exist, the state of a first run.
  const auto fresh = make_n(dir.path() / "fresh");
  ASSERT_EQ(fresh.code, 0) << fresh.output;
  EXPECT_NE(fresh.output.find("cmake --preset dev"), std::string::npos) << fresh.output;
}

TEST(RunTests, EveryPartRunsAndEachGetsASummaryLine) {
  struct Case {
    const char* name;
    int ctest, unit, browser;  // the exit codes of the stand-ins
    // The script reduces failures to 1: front-end tests that exit with 2 still give 1.
    int expected;
  };
  const Case cases[] = {
      {"all pass", 0, 0, 0, 0},
      {"C++ tests fail", 1, 0, 0, 1},
      {"front-end tests fail", 0, 2, 0, 1},
      {"browser tests fail", 0, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kestavion_testing::TempDir dir("kv-run-tests");
    const auto log = dir.path() / "calls.log";
    write_script(dir.path() / "ctest", "echo \"ctest $*\" >> '" + log.string() + "'; exit " + std::to_string(c.ctest) + "\n");
    write_script(dir.path() / "npm", "echo \"npm ${PWD##*/} $*\" >> '" + log.string() + "'\n" +
                                         "[[ \"$*\" == *test:browser* ]] && exit " + std::to_string(c.browser) +
                                         "\nexit " + std::to_string(c.unit) + "\n");
    const auto r = run(dir, "PATH='" + dir.path().string() + "':\"$PATH\" JOBS=2 bash '" KESTAVION_SOURCE_DIR
                            "/scripts/run-tests.sh' dev");
    EXPECT_EQ(r.code, c.expected) << r.output;
    const auto calls = kestavion_testing::read_file(log);
    // The same log is expected in every case, which proves that a failed part does not stop the
    // later ones and that their order is fixed.
    EXPECT_EQ(calls,
              "ctest --preset dev -j 2\n"
              "npm frontend test --silent\n"
              "npm frontend run --silent test:browser\n");
    // Each comparison adds 0 or 1: when only the C++ tests fail, two "passed" lines and one
    // "FAILED" line are expected.
    EXPECT_EQ(count(r.output, "passed   "), static_cast<std::size_t>((c.ctest == 0) + (c.unit == 0) + (c.browser == 0)))
        << r.output;
    EXPECT_EQ(count(r.output, "FAILED   "), static_cast<std::size_t>((c.ctest != 0) + (c.unit != 0) + (c.browser != 0)))
        << r.output;
    if (c.ctest != 0) {
      EXPECT_NE(r.output.find("FAILED   C++ tests (ctest --preset dev -j 2) (exit code 1)"), std::string::npos);
    }
  }
}
