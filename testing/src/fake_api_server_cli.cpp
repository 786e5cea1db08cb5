// The standalone fake API server for browser and end-to-end tests.
#include "kestavion_testing/fake_account_server.hpp"
#include "kestavion_testing/fake_api_server.hpp"
#include "kestavion_testing/fake_sync_server.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

namespace kestavion_testing {
namespace {

// Installs the replies for one named scenario. An unknown name returns false with the server left
// as it was, while "ok" returns true without installing anything.
bool apply_scenario(FakeApiServer& s, std::string_view name) {
  using namespace std::chrono_literals;
  const auto stt = FakeApiServer::kTranscriptions;
  const auto chat = FakeApiServer::kChatCompletions;
  if (name == "ok") return true;
  if (name == "stt-error") {
    s.set_default("POST", stt, Reply::text(500, "upstream failed"));
  } else if (name == "stt-drop-once") {
    s.script("POST", stt, {Reply::close_connection()});
  } else if (name == "stt-malformed") {
    s.set_default("POST", stt, Reply::malformed_json());
  } else if (name == "chat-error") {
    s.set_default("POST", chat, Reply::text(500, "upstream failed"));
  } else if (name == "chat-malformed") {
    s.set_default("POST", chat, Reply::malformed_json());
  } else if (name == "usage-reject") {
    s.set_default("POST", FakeApiServer::kUsageRecord, Reply::text(401, "unauthorized"));
  } else if (name == "slow") {
    s.set_default("POST", stt, FakeApiServer::transcription("Hallo Welt").after(3s));
    // The wait applies to each route separately, so a client that transcribes first and then asks
    // for the chat completion waits at least six seconds in total.
    s.set_default("POST", chat, FakeApiServer::chat_completion("Hallo Welt.").after(3s));
  } else {
    return false;
  }
  return true;
}

// Returns the exit status, so that "return usage();" both prints the help and ends the run with 2.
// Exceptions from the server end it with 1 instead.
int usage() {
  std::fputs(
      "usage: kestavion-fake-api-server [--port N] [--scenario ok|stt-error|stt-drop-once|stt-malformed|"
      "chat-error|chat-malformed|usage-reject|slow]\n",
      stderr);
  return 2;
}

}  // namespace

int run_fake_api_server(int argc, char** argv) {
  int port = 0;
  std::string scenario = "ok";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The bounds check sends a flag without a value, such as a trailing "--port", to usage()
    // instead of reading past the arguments.
    if ((arg == "--port" || arg == "--scenario") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--port") {
        try {
          port = std::stoi(value);
        } catch (const std::exception&) {
          return usage();
        }
        if (port < 0 || port > 65535) return usage();
      } else {
        // The name is not checked here, because apply_scenario needs a running server to work on.
        scenario = value;
      }
    } else {
      return usage();
    }
  }

  // The signals are taken by sigwait below; block them before the server's threads start.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit this mask. A thread started earlier could still take the signal, whose
  // default action ends the process before server.stop() runs.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    FakeApiServer server({.port = port, .control = true});
    // Both fakes are built on the server, so it must be declared first. Destruction runs in
    // reverse order and takes it down last.
    FakeSyncServer sync(server);
    FakeAccountServer accounts(server, sync);
    if (!apply_scenario(server, scenario)) {
      std::fprintf(stderr, "unknown scenario: %s\n", scenario.c_str());
      return usage();
    }
    std::printf("FAKE_API_SERVER_URL=%s\n", server.base_url().c_str());
    // Output to a pipe is buffered, so without the flush a parent process waiting for the URL line
    // would not see it before exit.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&signals, &sig);
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace kestavion_testing
