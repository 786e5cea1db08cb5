#pragma once
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "real_api.hpp"

namespace kestavion_platform::real {

class PulseAudio final : public Audio {
 public:
  static std::unique_ptr<PulseAudio> open(Host& host, std::string& error);
  ~PulseAudio() override;

  std::expected<SourceList, std::string> sources() override;
  std::unique_ptr<Capture> capture(const std::string& source, const audio::StreamConfig& config, CaptureData data,
                                   CaptureError error) override;

  // For the streams, with the loop's lock held.
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  std::expected<void, std::string> connected_locked();
  // Drops the connection (a server that does not answer counts as gone); its streams fail.
  void drop_context_locked();

 private:
  explicit PulseAudio(Host& host) : host_(host) {}
  // Waits for the operation, at most kAnswerTimeout; a server that does not answer is dropped.
  std::expected<void, std::string> wait_locked(pa_operation* op);
  // The server's announcements of changed sources and of a new default, on a new connection.
  void watch_locked();
  static void on_context_state(pa_context* context, void* self);
  static void on_server_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self);
  void changed_locked();

  Host& host_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  // The source list as last asked, kept while the server announces its changes (`watching_`);
  // `stale_` once it announced one since.
  std::optional<SourceList> kept_;
  bool watching_ = false;
  bool stale_ = false;
};

}  // namespace kestavion_platform::real
