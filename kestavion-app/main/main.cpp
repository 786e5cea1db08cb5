// The process entry. Until start-up exists: set up logging, load the settings and say what was
// loaded.
#include "kestavion_base/log.hpp"
#include "kestavion_core/config.hpp"
#include "kestavion_llm_mistral/proxy.hpp"
#include "kestavion_platform/data_dir.hpp"

namespace klog = kestavion_base::log;
namespace config = kestavion_core::config;

int main() {
  klog::init();
  klog::info("kestavion_app", "kestavion starting", {{"version", kestavion_llm_mistral::APP_VERSION}});

  const auto dir = kestavion_platform::data_dir();
  const config::AppConfig cfg = config::load_config();
  const auto path = config::config_path();
  klog::info("kestavion_app", "settings loaded",
             {{"data_dir", dir ? dir->string() : std::string("(none)")},
              {"config_path", path ? path->string() : std::string("(none)")},
              {"onboarding_complete", cfg.onboarding_complete},
              {"api_key_present", cfg.cloud.kestavion_api_key.has_value()}});
  const auto& h = cfg.hotkeys;
  klog::info("kestavion_app", "hotkey bindings",
             {{"dictation", h.dictation.display()},
              {"dictation_toggle", h.dictation_toggle.display()},
              {"cancel", h.cancel.display()},
              {"persona_slot_1", h.persona_slot_1.display()},
              {"persona_slot_2", h.persona_slot_2.display()},
              {"persona_slot_3", h.persona_slot_3.display()},
              {"persona_slot_4", h.persona_slot_4.display()},
              {"paste_last_transcript", h.paste_last_transcript.display()}});
  klog::info("kestavion_app", "settings",
             {{"history_enabled", cfg.history.enabled},
              {"history_max_entries", cfg.history.max_entries},
              {"typing_wpm", cfg.stats.typing_wpm},
              {"cloud_sync_enabled", cfg.stats.cloud_sync_enabled},
              {"selected_mic", cfg.audio.selected_mic.value_or("(default)")},
              {"auto_detect", cfg.app_styles.auto_detect},
              {"translate_enabled", cfg.translate.enabled}});
  return 0;
}
