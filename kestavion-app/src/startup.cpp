// The process entry's start-up sequence.
#include "kestavion_app/startup.hpp"

#include "kestavion_base/thread.hpp"
#include "kestavion_app/auto_push.hpp"
#include "kestavion_app/dispatcher.hpp"
#include "kestavion_app/setup_app.hpp"
#include "kestavion_app/shell_adapter.hpp"
#include "kestavion_app/startup_hotkey.hpp"
#include "kestavion_audio/devices.hpp"
#include "kestavion_audio/vad.hpp"
#include "kestavion_base/app_version.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_base/memory.hpp"
#include "kestavion_base/utf.hpp"
#include "kestavion_core/config.hpp"
#include "kestavion_core/persona_startup.hpp"
#include "kestavion_core/pipeline_prewarm.hpp"
#include "kestavion_dictionary/store_file.hpp"
#include "kestavion_platform/api_base.hpp"
#include "kestavion_platform/backend.hpp"
#include "kestavion_platform/data_dir.hpp"
#include "kestavion_platform/opener.hpp"
#include "kestavion_shell/app_context.hpp"
#include "kestavion_shell/instance.hpp"
#include "kestavion_shell/shell.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace kestavion_app {

namespace klog = kestavion_base::log;
namespace config = kestavion_core::config;
using kestavion_base::Locked;

namespace {

constexpr std::string_view kTarget = "kestavion_app";
// To the pages: the microphone list may have changed (no payload).
constexpr std::string_view kMicrophonesChanged = "microphones-changed";

template <class Store>
Store open_store(const std::optional<std::filesystem::path>& in_data_folder, const char* bare_name,
                 std::string_view warning) {
  const std::filesystem::path path = in_data_folder.value_or(bare_name);
  // Only here is a file that does not load set aside: the store starts empty and would save over it.
  auto opened = Store::open(path, kestavion_dictionary::store_file::BrokenFile::SetAside);
  if (opened) return std::move(*opened);
  klog::warn(kTarget, warning, {{"error", opened.error().display()}, {"path", path.string()}});
  return Store::empty(path);
}

[[noreturn]] void fatal(std::string_view message) {
  std::fputs(fmt::format("Error: {}\n", message).c_str(), stderr);
  end_process(1);
}

// SIGINT and SIGTERM, blocked in every thread, are taken here: before the shell runs they end the
// process at once; afterwards they ask its loop to end with 0.
std::atomic<kestavion_shell::Shell*> g_running_shell{nullptr};

// The exit code when the X server has gone: an error, not the user's wish to quit.
constexpr int kDisplayLostExitCode = 1;

// The X server has gone (noticed by the desktop's or the windows' connection, whichever is first):
// no hotkey, typing or window reaches a desktop any more, so the program ends the way "Beenden"
// ends it, with one line in the log.
void end_for_lost_display() {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) return;
  klog::error(kTarget, "the connection to the X server is lost: the program ends");
  if (auto* shell = g_running_shell.load()) {
    shell->exit(kDisplayLostExitCode);
  } else {
    end_process(kDisplayLostExitCode);
  }
}

void take_stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  kestavion_base::spawn_detached("kv-signals", [stop] {
    int sig = 0;
    while (sigwait(&stop, &sig) == 0) {
      if (auto* shell = g_running_shell.load()) {
        shell->exit(0);
      } else {
        end_process(0);
      }
    }
  });
}

// Starts a hotkey controller with its binding (none when it has no key) and the forwarder thread
// from its events into the HotkeyEventChannel.
template <class Controller>
std::shared_ptr<Controller> start_controller(const HotkeyConfig& binding, ForwarderKind kind, const HotkeyEventSender& events) {
  auto controller = std::make_shared<Controller>(
      Controller::spawn(binding.key.empty() ? std::nullopt : std::optional<HotkeyConfig>(binding)));
  if (auto source = controller->take_event_receiver()) spawn_forwarder_thread(kind, std::move(*source), events);
  return controller;
}

}  // namespace

kestavion_dictionary::LocalJsonDictionary open_startup_dictionary() {
  return open_store<kestavion_dictionary::LocalJsonDictionary>(
      kestavion_dictionary::dictionary_path(), "dictionary.json", "user dictionary konnte nicht geladen werden, leeres Dict");
}

kestavion_snippets::LocalJsonSnippets open_startup_snippets() {
  return open_store<kestavion_snippets::LocalJsonSnippets>(
      kestavion_snippets::text_snippets_path(), "text_snippets.json", "text_snippets konnte nicht geladen werden, leerer Store");
}

std::optional<kestavion_llm_mistral::VoxtralProvider> startup_stt_client(const std::optional<std::string>& key,
                                                                         const AppServices& services) {
  if (!key || kestavion_base::utf::is_blank(*key)) return std::nullopt;
  auto client = services.make_stt_client(*key);
  if (!client) {
    klog::warn(kTarget, "voxtral init failed", {{"error", client.error().display()}});
    return std::nullopt;
  }
  klog::info(kTarget, "voxtral provider ready (api key detected)");
  return std::move(*client);
}

std::string tray_tooltip(const kestavion_hotkey::HotkeyConfig& dictation) {
  return fmt::format("Kestavion - Push-to-talk: {}", format_binding(dictation));
}

void end_process(int code) {
  // The X session keeps its key map: key codes typing borrowed go back before the process goes.
  kestavion_platform::backend::shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

void run_program(std::vector<std::string> args, const kestavion_shell::EmbeddedAssetSet& assets) {
  // Both while the process has one thread.
  kestavion_base::memory::keep_large_buffers_apart();
  kestavion_audio::keep_onnxruntime_offline();
  take_stop_signals();
  klog::init();
  const auto data_folder = kestavion_platform::data_dir();
  klog::info(kTarget, "kestavion starting",
             {{"version", kestavion_base::APP_VERSION}, {"data_dir", data_folder ? data_folder->string() : "(none)"}});

  // One instance per data folder, decided before anything is read or written.
  auto instance = kestavion_shell::claim_single_instance(args, data_folder);
  if (!instance) {
    if (instance.error().kind == kestavion_shell::BuildError::Kind::HandedOver) {
      klog::info(kTarget, "handed over to the running instance");
      end_process(0);
    }
    fatal(instance.error().display());
  }

  // The real desktop or the virtual one, before the first hotkey is registered.
  if (auto backend = kestavion_platform::backend::start(); !backend) fatal(backend.error());
  kestavion_platform::backend::on_display_lost(end_for_lost_display);

  config::AppConfig settings = config::load_config();

  auto [events_tx, events_rx] = kestavion_base::make_channel<HotkeyEvent>();
  auto hotkey_runtime = std::make_shared<HotkeyRuntime>(events_tx);
  auto hotkey_status = std::make_shared<HotkeyStatus>();
  record_dictation_hotkey_outcome(register_dictation_hotkey_with_fallback(settings, *hotkey_runtime), *hotkey_status);

  auto paste_last = start_controller<kestavion_hotkey::PasteLastHotkeyController>(
      settings.hotkeys.paste_last_transcript, ForwarderKind::PasteLast, events_tx);
  auto toggle = start_controller<kestavion_hotkey::ToggleHotkeyController>(settings.hotkeys.dictation_toggle,
                                                                          ForwarderKind::Toggle, events_tx);

  auto personas = kestavion_core::load_startup_personas(settings);
  if (!personas) {
    std::fputs(fmt::format("{}\n", personas.error()).c_str(), stderr);
    end_process(1);
  }

  AppServices services;
  services.open_folder = [](const std::filesystem::path& folder) { return kestavion_platform::opener::open(folder.string()); };
  // The sync side emits from its threads; the shell that delivers comes later.
  auto events = std::make_shared<EventRelay>();
  services.emit = EventRelay::emitter(events);
  // The pages keep their last answer of list_microphones until the device list may have changed.
  kestavion_audio::watch_input_devices([emit = services.emit] { (void)emit(kMicrophonesChanged, nullptr); });
  Locked stt_provider(startup_stt_client(settings.cloud.kestavion_api_key, services));
  Locked dictionary(open_startup_dictionary());
  Locked snippets(open_startup_snippets());

  // This frame lives until the process ends, and with it one more sender of each broadcast, so
  // neither ever closes.
  const kestavion_core::PipelineStateBroadcast states(kestavion_core::kPipelineStateCapacity);
  const kestavion_core::AudioLevelBroadcast levels(kestavion_core::kAudioLevelCapacity);
  auto setup_inputs = std::make_shared<SetupInputs>(SetupInputs{"", levels.subscribe(), states.subscribe()});

  const std::string api_base =
      kestavion_platform::api_base::api_base_from_env(kestavion_shell::builtin_api_base(), kTarget);
  auto created = kestavion_core::UsageReporter::create({.api_base = api_base});
  if (!created) fatal(fmt::format("usage reporter: {}", created.error()));
  std::shared_ptr<kestavion_core::UsageReporter> reporter = *created;
  kestavion_base::spawn_detached("kv-usage-init", [reporter, key = settings.cloud.kestavion_api_key] {
    kestavion_core::usage_reporter_init_thread(reporter, key);
  });

  Locked active_persona(std::move(personas->active_persona));
  Locked active_rewriter(std::move(personas->active_rewriter));
  Locked persona_list(std::move(personas->personas));
  kestavion_base::spawn_detached("kv-pipeline", [cells = kestavion_core::PipelineCells{stt_provider, dictionary, active_persona,
                                                                               active_rewriter, persona_list},
                                         states, levels, reporter, snippets,
                                         events = std::move(events_rx)]() mutable {
    kestavion_core::run_pipeline_loop(std::move(cells), std::move(states), std::move(levels), std::move(reporter),
                                      std::move(snippets), std::move(events));
  });

  setup_inputs->tray_tooltip = tray_tooltip(settings.hotkeys.dictation);

  auto [pusher, dictionary_notices] = make_auto_push_channel<AutoPusherHandle>();
  auto [snippets_pusher, snippets_notices] = make_auto_push_channel<SnippetsAutoPusherHandle>();

  auto state = std::make_shared<AppState>(AppState{
      .personas = persona_list,
      .personas_dir = std::move(personas->personas_dir),
      .active_persona = active_persona,
      .active_rewriter = active_rewriter,
      .hotkey_runtime = hotkey_runtime,
      .toggle_hotkey = toggle,
      .paste_last_hotkey = paste_last,
      .hotkey_status = hotkey_status,
      .stt_provider = stt_provider,
      .dictionary = dictionary,
      .snippets = snippets,
      .usage_reporter = reporter,
      .auto_pusher = pusher,
      .snippets_auto_pusher = snippets_pusher,
      .unlocked_private_key = std::make_shared<UnlockedPrivateKey>(),
      .services = std::move(services),
  });
  // The automatic sync tasks run until the process ends; their handles stay in this frame.
  const SyncTask dictionary_pusher = dictionary_auto_push_task(state, std::move(dictionary_notices));
  const SyncTask snippets_pusher_task = snippets_auto_push_task(state, std::move(snippets_notices));
  std::vector<SyncTask> pullers;

  kestavion_shell::ShellConfig shell_config;
  shell_config.args = std::move(args);
  shell_config.instance = std::move(*instance);
  shell_config.invoke_handler = invoke_entry(std::make_shared<const Dispatcher>(state));
  shell_config.setup = [setup_inputs, state, &pullers](kestavion_shell::Shell& shell) -> std::expected<void, std::string> {
    auto pulls = setup_app(shell, std::move(*setup_inputs), state);
    if (!pulls) return std::unexpected(pulls.error());
    pullers = std::move(*pulls);
    return {};
  };
  shell_config.on_window_event = on_window_event;
  shell_config.on_second_instance = on_second_instance;
  shell_config.on_display_lost = end_for_lost_display;

  auto context = kestavion_shell::run_app_context_builder(assets, api_base);
  if (!context) fatal(context.error());

  auto shell = kestavion_shell::Shell::build(std::move(shell_config), std::move(*context));
  if (!shell) {
    if (shell.error().kind == kestavion_shell::BuildError::Kind::HandedOver) end_process(0);
    fatal(fmt::format("the window shell could not be built: {}", shell.error().display()));
  }
  kestavion_shell::Shell* running = shell->release();  // never destroyed: the overlay tasks hold it
  g_running_shell.store(running);
  events->connect([running](std::string_view event, const kestavion_base::json::ordered_json& payload)
                      -> std::expected<void, std::string> {
    if (auto sent = running->emit(event, payload); !sent) return std::unexpected(sent.error().display());
    return {};
  });
  // Once the setup step is done: what the first dictation would load cold is made ready on a
  // low-priority thread.
  running->post([cells = state->pipeline_cells(), snippets = state->snippets](kestavion_shell::Shell&) {
    kestavion_core::start_prewarm(cells, snippets).detach();
  });
  end_process(running->run());
}

}  // namespace kestavion_app
