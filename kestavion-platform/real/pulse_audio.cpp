// The microphone through the PulseAudio sound server (which PipeWire serves as well): the input
// sources with their names, descriptions and formats, the default source, and capture streams.
//
// One connection serves the queries and the streams; its thread ("kv-audio-in") runs the stream
// callbacks. Every call and every callback holds the thread's lock, so a released stream has no
// callback running and starts none. A server that does not answer within kAnswerTimeout (one that
// is stopped, not gone) counts as lost: the connection is dropped and the call fails, and the next
// call connects anew. The source list is kept between queries while the server announces its
// changes, so asking for it again costs no round trip to the server.
#include <pulse/pulseaudio.h>

#include "pulse_audio.hpp"
#include "untrusted_text.hpp"

namespace kestavion_platform::real {

namespace {

constexpr std::size_t kNameUnits = 256;
constexpr pa_usec_t kAnswerTimeout = 3 * PA_USEC_PER_SEC;
constexpr pa_usec_t kBlock = 20 * PA_USEC_PER_MSEC;
constexpr const char* kNoAnswer = "the sound server did not answer";

// The caller's thread takes the lock; the server thread (a callback releasing a stream) has it.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop), held_(!pa_threaded_mainloop_in_thread(loop)) {
    if (held_) pa_threaded_mainloop_lock(loop_);
  }
  ~LoopLock() {
    if (held_) pa_threaded_mainloop_unlock(loop_);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
  bool held_;
};

void signal_loop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

// A time limit for a wait on the loop: once it has passed, the loop's thread wakes the waiter. Made
// and dropped with the loop's lock held.
class Deadline {
 public:
  Deadline(pa_threaded_mainloop* loop, pa_usec_t after) : loop_(loop), api_(pa_threaded_mainloop_get_api(loop)) {
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), after);
    timer_ = api_->time_new(
        api_, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* d) {
          auto* self = static_cast<Deadline*>(d);
          self->passed_ = true;
          signal_loop(self->loop_);
        },
        this);
  }
  ~Deadline() { api_->time_free(timer_); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool passed() const { return passed_; }

 private:
  pa_threaded_mainloop* loop_;
  pa_mainloop_api* api_;
  pa_time_event* timer_ = nullptr;
  bool passed_ = false;
};

// Formats the server converts from: 16-bit samples stay 16-bit, everything else arrives as floats.
audio::StreamConfig config_of(const pa_sample_spec& sample) {
  audio::StreamConfig config;
  config.sample_rate = sample.rate;
  config.channels = sample.channels;
  config.sample_format = sample.format == PA_SAMPLE_S16NE ? audio::SampleFormat::I16 : audio::SampleFormat::F32;
  return config;
}

struct SourceQuery {
  pa_threaded_mainloop* loop = nullptr;
  std::optional<std::string> default_name;
  std::vector<Source> sources;
};

}  // namespace

// ---- the connection -------------------------------------------------------------------------

std::unique_ptr<PulseAudio> PulseAudio::open(Host& host, std::string& error) {
  std::unique_ptr<PulseAudio> audio(new PulseAudio(host));
  audio->loop_ = pa_threaded_mainloop_new();
  if (!audio->loop_) {
    error = "cannot create the sound server connection's loop";
    return nullptr;
  }
  pa_threaded_mainloop_set_name(audio->loop_, "kv-audio-in");
  if (pa_threaded_mainloop_start(audio->loop_) < 0) {
    error = "cannot start the sound server connection's thread";
    return nullptr;
  }
  return audio;
}

PulseAudio::~PulseAudio() {
  if (!loop_) return;
  {
    LoopLock lock(loop_);
    drop_context_locked();
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void PulseAudio::drop_context_locked() {
  kept_.reset();
  watching_ = false;
  if (!context_) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

void PulseAudio::on_context_state(pa_context* context, void* self) {
  auto& audio = *static_cast<PulseAudio*>(self);
  signal_loop(audio.loop_);
  // The server went away (or closed the connection): the kept list goes with it.
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && audio.watching_) {
    audio.kept_.reset();
    audio.watching_ = false;
    audio.host_.audio_devices_changed();
  }
}

void PulseAudio::watch_locked() {
  pa_context_set_subscribe_callback(context_, on_server_event, this);
  pa_operation* op = pa_context_subscribe(
      context_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
      [](pa_context*, int success, void* self) {
        auto& audio = *static_cast<PulseAudio*>(self);
        audio.watching_ = success != 0;
        if (!success) audio.host_.log(LogLevel::Warn, "the sound server does not announce its changes; its sources are asked for every time", {});
      },
      this);
  if (op) pa_operation_unref(op);
}

void PulseAudio::on_server_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
  static_cast<PulseAudio*>(self)->changed_locked();
}

// A source came, went or changed, or the default did (the subscription names nothing else).
void PulseAudio::changed_locked() {
  if (stale_) return;  // announced already; the next query clears it
  stale_ = true;
  host_.audio_devices_changed();
}

std::expected<void, std::string> PulseAudio::connected_locked() {
  if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return {};
  drop_context_locked();  // a connection the server has closed is made again
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Kestavion");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "kestavion");
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  context_ = pa_context_new_with_proplist(api, "Kestavion", props);
  pa_proplist_free(props);
  if (!context_) return std::unexpected(std::string("cannot create a sound server connection"));
  pa_context_set_state_callback(context_, on_context_state, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    std::string text = pa_strerror(pa_context_errno(context_));
    drop_context_locked();
    return std::unexpected(text);
  }
  std::optional<std::string> failure;
  {
    const Deadline deadline(loop_, kAnswerTimeout);
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        failure = pa_strerror(pa_context_errno(context_));
        break;
      }
      if (deadline.passed()) {
        failure = kNoAnswer;
        break;
      }
      pa_threaded_mainloop_wait(loop_);
    }
  }
  if (failure) {
    drop_context_locked();
    return std::unexpected(*failure);
  }
  stale_ = false;
  watch_locked();
  return {};
}

std::expected<void, std::string> PulseAudio::wait_locked(pa_operation* op) {
  if (!op) return std::unexpected(std::string(pa_strerror(pa_context_errno(context_))));
  pa_operation_state_t state = PA_OPERATION_RUNNING;
  {
    const Deadline deadline(loop_, kAnswerTimeout);
    while ((state = pa_operation_get_state(op)) == PA_OPERATION_RUNNING && !deadline.passed()) {
      pa_threaded_mainloop_wait(loop_);
    }
  }
  if (state == PA_OPERATION_RUNNING) pa_operation_cancel(op);  // its callback is not called any more
  pa_operation_unref(op);
  if (state == PA_OPERATION_DONE) return {};
  if (state == PA_OPERATION_RUNNING) {
    drop_context_locked();
    return std::unexpected(std::string(kNoAnswer));
  }
  return std::unexpected(std::string(pa_strerror(pa_context_errno(context_))));
}

std::expected<SourceList, std::string> PulseAudio::sources() {
  LoopLock lock(loop_);
  if (auto c = connected_locked(); !c) return std::unexpected(c.error());
  if (kept_ && !stale_) return *kept_;
  stale_ = false;
  SourceQuery query{loop_};
  auto server = wait_locked(pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* q) {
        auto* query = static_cast<SourceQuery*>(q);
        if (info && info->default_source_name) query->default_name = info->default_source_name;
        signal_loop(query->loop);
      },
      &query));
  if (!server) return std::unexpected(server.error());
  auto listed = wait_locked(pa_context_get_source_info_list(
                                    context_,
                                    [](pa_context*, const pa_source_info* info, int eol, void* q) {
                                      auto* query = static_cast<SourceQuery*>(q);
                                      if (eol == 0 && info && info->name) {
                                        Source s;
                                        s.name = info->name;
                                        s.description = untrusted_utf8_text(info->description ? info->description : info->name, kNameUnits);
                                        s.config = config_of(info->sample_spec);
                                        if (info->monitor_of_sink == PA_INVALID_INDEX) query->sources.push_back(std::move(s));
                                      }
                                      signal_loop(query->loop);
                                    },
                                    &query));
  if (!listed) return std::unexpected(listed.error());

  // The monitors of outputs are no microphones: recording one would record what the desktop plays,
  // also when the server falls back to one as its default after a microphone went away.
  SourceList list;
  list.sources = std::move(query.sources);
  for (const auto& s : list.sources) {
    if (s.name == query.default_name) list.default_name = s.name;
  }
  // (The subscription was asked for before this query, so its answer is in by now.)
  if (watching_) kept_ = list;
  else host_.audio_devices_changed();  // a kept answer may go stale unannounced
  return list;
}

// ---- capture streams --------------------------------------------------------------------------

namespace {

// What the stream's callbacks see; it outlives the stream's last callback.
struct StreamState {
  pa_threaded_mainloop* loop = nullptr;
  pa_stream* stream = nullptr;
  CaptureData data;
  CaptureError error;
  std::size_t frame_bytes = 1;
  bool started = false;
  bool released = false;
  bool reported = false;
};

void close_stream(StreamState& s) {
  if (!s.stream) return;
  pa_stream_set_read_callback(s.stream, nullptr, nullptr);
  pa_stream_set_state_callback(s.stream, nullptr, nullptr);
  pa_stream_disconnect(s.stream);
  pa_stream_unref(s.stream);
  s.stream = nullptr;
}

void on_read(pa_stream* stream, std::size_t, void* userdata) {
  auto& s = *static_cast<StreamState*>(userdata);
  while (!s.released && pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    if (data) s.data(data, bytes - bytes % s.frame_bytes);  // no data: a hole in the recording
    if (!s.released) pa_stream_drop(stream);
  }
}

void on_state(pa_stream* stream, void* userdata) {
  auto& s = *static_cast<StreamState*>(userdata);
  signal_loop(s.loop);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (s.started && !s.released && !s.reported && !PA_STREAM_IS_GOOD(state)) {
    s.reported = true;
    s.error(pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
  }
}

class PulseCapture final : public Capture {
 public:
  PulseCapture(PulseAudio& audio, std::string source, const audio::StreamConfig& config, CaptureData data,
               CaptureError error)
      : audio_(audio), source_(std::move(source)), config_(config), state_(std::make_shared<StreamState>()) {
    state_->loop = audio.loop();
    state_->data = std::move(data);
    state_->error = std::move(error);
  }

  ~PulseCapture() override {
    LoopLock lock(audio_.loop());
    state_->released = true;
    if (!pa_threaded_mainloop_in_thread(audio_.loop())) {
      close_stream(*state_);
      return;
    }
    // Released from its own callback: the stream goes once that callback has returned.
    auto* keep = new std::shared_ptr<StreamState>(state_);
    pa_mainloop_api_once(
        pa_threaded_mainloop_get_api(audio_.loop()),
        [](pa_mainloop_api*, void* k) {
          std::unique_ptr<std::shared_ptr<StreamState>> kept(static_cast<std::shared_ptr<StreamState>*>(k));
          close_stream(**kept);
        },
        keep);
  }

  std::expected<void, std::string> start() override {
    LoopLock lock(audio_.loop());
    if (state_->stream) return {};
    if (auto c = audio_.connected_locked(); !c) return std::unexpected(c.error());
    pa_sample_spec sample{};
    switch (config_.sample_format) {
      case audio::SampleFormat::I16: sample.format = PA_SAMPLE_S16NE; break;
      case audio::SampleFormat::F32: sample.format = PA_SAMPLE_FLOAT32NE; break;
      default: return std::unexpected(std::string("the sound server records 16-bit integer or 32-bit float samples only"));
    }
    sample.rate = config_.sample_rate;
    sample.channels = static_cast<std::uint8_t>(config_.channels);
    if (config_.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample)) {
      return std::unexpected(std::string("stream configuration not supported"));
    }
    pa_channel_map map{};
    pa_channel_map_init_extend(&map, sample.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_stream* stream = pa_stream_new(audio_.context(), "Diktat", &sample, &map);
    if (!stream) return std::unexpected(std::string(pa_strerror(pa_context_errno(audio_.context()))));
    state_->stream = stream;
    state_->frame_bytes = pa_frame_size(&sample);
    pa_stream_set_state_callback(stream, on_state, state_.get());
    pa_stream_set_read_callback(stream, on_read, state_.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kBlock, &sample));
    std::optional<std::string> failure;
    if (pa_stream_connect_record(stream, source_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      failure = pa_strerror(pa_context_errno(audio_.context()));
    }
    bool answered = true;
    if (!failure) {
      const Deadline deadline(audio_.loop(), kAnswerTimeout);
      while (!failure) {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) {
          failure = pa_strerror(pa_context_errno(audio_.context()));
        } else if (deadline.passed()) {
          failure = kNoAnswer;
          answered = false;
        } else {
          pa_threaded_mainloop_wait(audio_.loop());
        }
      }
    }
    if (failure) {
      close_stream(*state_);
      if (!answered) audio_.drop_context_locked();
      return std::unexpected(*failure);
    }
    state_->started = true;
    return {};
  }

 private:
  PulseAudio& audio_;
  std::string source_;
  audio::StreamConfig config_;
  std::shared_ptr<StreamState> state_;
};

}  // namespace

std::unique_ptr<Capture> PulseAudio::capture(const std::string& source, const audio::StreamConfig& config,
                                             CaptureData data, CaptureError error) {
  return std::make_unique<PulseCapture>(*this, source, config, std::move(data), std::move(error));
}

}  // namespace kestavion_platform::real
