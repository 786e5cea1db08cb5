#pragma once
// The loops of the automatic push and pull, written once over a side type (sync_side.hpp); each
// side's file names its log texts and starts its tasks.
#include "kestavion_app/app_state.hpp"
#include "kestavion_app/auto_pull.hpp"
#include "kestavion_app/auto_push.hpp"
#include "sync_side.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace kestavion_app::sync {

namespace klog = kestavion_base::log;

// The texts that end in a value are prefixes: the value follows.
struct AutoPushTexts {
  std::string_view target;
  std::string_view started;  // + the debounce
  std::string_view closed;
  std::string_view reset;
  std::string_view closed_during_debounce;
  std::string_view not_initialized;
  std::string_view not_active;
  std::string_view reload_failed;  // + the store error
  std::string_view success;
  std::string_view failed;               // + the push error
  std::string_view store_reload_failed;  // + the store error (after a conflict merge)
  std::string_view emit_failed;          // + the emit error
};

struct AutoPullTexts {
  std::string_view target;
  std::string_view started;  // + the interval
  std::string_view not_initialized;
  std::string_view not_active;
  std::string_view failed;  // + the pull error
  std::string_view unchanged;
  std::string_view merged;
  std::string_view store_reload_failed;  // + the store error
  std::string_view emit_failed;          // + the emit error
};

// A duration as a number of seconds and the unit: "5s", "0.25s".
inline std::string seconds_text(std::chrono::milliseconds d) { return fmt::format("{}s", static_cast<double>(d.count()) / 1000.0); }

// After a task's sync work rewrote the file (slot lock released): the managed store re-reads it and
// the pages get the side's event; failures are logged.
template <class Side>
void publish_to_pages(const AppState& state, std::string_view target, std::string_view reload_failed,
                      std::string_view emit_failed) {
  if (auto reloaded = reload_managed<Side>(state); !reloaded) {
    klog::warn(target, log_text(reload_failed, reloaded.error().display()));
  }
  if (auto emitted = emit_update<Side>(state); !emitted) klog::warn(target, log_text(emit_failed, emitted.error()));
}

template <class Side>
void auto_push_once(const AppState& state, const AutoPushTexts& t) {
  bool merged = false;
  Side::slot(state).write([&](auto& slot) {
    if (!slot) return klog::debug(t.target, t.not_initialized);
    if (!slot->is_active()) return klog::debug(t.target, t.not_active);
    // The push carries what the commands last saved.
    if (auto reloaded = slot->reload_local(); !reloaded) {
      return klog::warn(t.target, log_text(t.reload_failed, reloaded.error().display()));
    }
    auto pushed = slot->push();
    merged = pushed.merged;
    if (pushed.result) {
      klog::info(t.target, t.success);
    } else {
      klog::warn(t.target, log_text(t.failed, pushed.result.error().display()));
    }
  });
  if (merged) publish_to_pages<Side>(state, t.target, t.store_reload_failed, t.emit_failed);
}

// Waits until no notice came for `debounce`; false when the task is to end instead.
inline bool wait_for_quiet(PushNoticeReceiver& notices, std::chrono::milliseconds debounce, const AutoPushTexts& t,
                           const std::stop_token& stop) {
  for (;;) {
    auto next = notices.recv_for(debounce);
    if (stop.stop_requested()) return false;
    if (next) {
      klog::debug(t.target, t.reset);
      continue;
    }
    if (notices.is_finished()) {
      klog::info(t.target, t.closed_during_debounce);
      return false;
    }
    return true;
  }
}

template <class Side>
void run_auto_push(const AppState& state, PushNoticeReceiver& notices, std::chrono::milliseconds debounce,
                   const AutoPushTexts& t, std::stop_token stop) {
  // A stop closes the channel, which wakes every wait below.
  std::stop_callback close_on_stop(stop, [&notices] { notices.close(); });
  klog::info(t.target, std::string(t.started) + seconds_text(debounce));
  for (;;) {
    const bool got = notices.recv().has_value();
    if (stop.stop_requested()) return;
    if (!got) return klog::info(t.target, t.closed);
    if (!wait_for_quiet(notices, debounce, t, stop)) return;
    auto_push_once<Side>(state, t);
  }
}

template <class Side>
SyncTask start_auto_push(const char* thread_name, std::shared_ptr<const AppState> state, PushNoticeReceiver notices,
                         std::chrono::milliseconds debounce, const AutoPushTexts& t) {
  return SyncTask(thread_name, [state = std::move(state), notices = std::make_shared<PushNoticeReceiver>(std::move(notices)),
                                debounce, &t](std::stop_token stop) { run_auto_push<Side>(*state, *notices, debounce, t, std::move(stop)); });
}

template <class Side>
void auto_pull_once(const AppState& state, const AutoPullTexts& t) {
  bool changed = false;
  Side::slot(state).write([&](auto& slot) {
    if (!slot) return klog::debug(t.target, t.not_initialized);
    if (!slot->is_active()) return klog::debug(t.target, t.not_active);
    auto pulled = slot->pull();
    if (!pulled) return klog::warn(t.target, log_text(t.failed, pulled.error().display()));
    if (!*pulled) return klog::debug(t.target, t.unchanged);
    klog::info(t.target, t.merged);
    changed = true;
  });
  if (changed) publish_to_pages<Side>(state, t.target, t.store_reload_failed, t.emit_failed);
}

template <class Side>
void run_auto_pull(const AppState& state, std::chrono::milliseconds interval, const AutoPullTexts& t, std::stop_token stop) {
  klog::info(t.target, std::string(t.started) + seconds_text(interval));
  std::mutex mutex;
  std::condition_variable_any wake;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, stop, interval, [] { return false; });
    }
    if (stop.stop_requested()) return;
    auto_pull_once<Side>(state, t);
  }
}

template <class Side>
SyncTask start_auto_pull(const char* thread_name, std::shared_ptr<const AppState> state, std::chrono::milliseconds interval,
                         const AutoPullTexts& t) {
  return SyncTask(thread_name, [state = std::move(state), interval, &t](std::stop_token stop) {
    run_auto_pull<Side>(*state, interval, t, std::move(stop));
  });
}

}  // namespace kestavion_app::sync
