#pragma once
// The program with its main window past the login screen, for the tests of its pages in the
// program's own window: an account key stored as the login screen stores it (in a throw-away
// Secret Service: scripts/with-keyring.sh), the first run done or still to come, and the page
// loaded again so that it starts with the key. The fake API server also serves the sync API, so
// the first-run wizard can set sync up.
#include "kestavion_testing/fake_sync_server.hpp"
#include "native_program.hpp"

namespace app_e2e {

struct SignedInOptions {
  bool first_run_done = true;
  std::filesystem::path data_dir;  // default: a folder of the test's own
  std::map<std::string, std::optional<std::string>> env;
};

class SignedInProgram {
 public:
  explicit SignedInProgram(const kestavion_testing::TempDir& dir, SignedInOptions options = {})
      : program_(dir, {.data_dir = options.data_dir,
                       .env = std::move(options.env),
                       .wrapper = {"bash", KV_SOURCE_DIR "/scripts/with-keyring.sh"}}),
        sync_(program_.api()) {
    ready_ = program_.ready() && eventually([&] { return program_.page_ready("main"); }, 60s) &&
             sign_in(options.first_run_done);
  }

  bool ready() const { return ready_; }
  NativeProgram& program() { return program_; }

  // A program command sent as the main page sends it: the reply {"ok", "value"} or {"ok", "error"}.
  Json command(const std::string& cmd, const Json& args = Json::object()) {
    return program_.eval("main", with_bridge("return await window.__kv.invoke(" + Json(cmd).dump() + ", " +
                                             args.dump() + ");"));
  }

 private:
  bool sign_in(bool first_run_done) {
    if (command("set_kestavion_api_key", {{"key", "kv_seiten_test"}}).value("ok", false) != true) return false;
    if (command("set_onboarding_complete", {{"complete", first_run_done}}).value("ok", false) != true) return false;
    program_.eval("main", "setTimeout(() => location.reload(), 0); return true;");
    // The sidebar of the main pages, or the wizard's first step.
    const std::string shown = first_run_done ? "nav[aria-label=Seiten]" : ".wizard";
    return eventually(
        [&] { return program_.eval("main", "return document.querySelector('" + shown + "') !== null;") == true; },
        60s);
  }

  NativeProgram program_;
  kestavion_testing::FakeSyncServer sync_;
  bool ready_ = false;
};

}  // namespace app_e2e
