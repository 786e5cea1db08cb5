#include "kestavion_audio/capture.hpp"

#include "kestavion_audio/resample.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_base/utf.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace kestavion_audio {

namespace klog = kestavion_base::log;
namespace host = kestavion_platform::audio;
using kestavion_base::SttError;

namespace {

constexpr std::string_view kTarget = "kestavion_audio::capture";
constexpr std::string_view kUnknownName = "<unbekannt>";

float rms(double sum_of_squares, size_t n) {
  return n == 0 ? 0.0f : static_cast<float>(std::sqrt(sum_of_squares / static_cast<double>(n)));
}

// The data callback of one sample type: convert and append the block, then publish its level.
template <class T>
host::DataCallback<T> data_callback(std::shared_ptr<CaptureBuffer> buffer, std::shared_ptr<CaptureLevel> level) {
  return [buffer = std::move(buffer), level = std::move(level)](std::span<const T> block) {
    if constexpr (std::is_same_v<T, float>) {
      double sum = 0.0;
      for (float v : block) sum += static_cast<double>(v) * v;
      level->store(rms(sum, block.size()), std::memory_order_relaxed);
      std::lock_guard lock(buffer->mutex);
      buffer->samples.insert(buffer->samples.end(), block.begin(), block.end());
    } else {
      std::lock_guard lock(buffer->mutex);
      double sum = 0.0;
      for (T v : block) {
        const float f = sample_to_float(v);
        buffer->samples.push_back(f);
        sum += static_cast<double>(f) * f;
      }
      level->store(rms(sum, block.size()), std::memory_order_relaxed);
    }
  };
}

struct Choice {
  host::Device device;
  std::string name;
  bool used_fallback = false;
};

std::optional<Choice> preferred_device(std::string_view wanted) {
  auto devices = host::input_devices();
  if (!devices) return std::nullopt;
  for (const auto& d : *devices) {
    auto name = d.name();
    if (name && *name == wanted) return Choice{d, std::move(*name), false};
  }
  return std::nullopt;
}

std::expected<Choice, SttError> choose_device(std::optional<std::string_view> preferred) {
  if (preferred) {
    const std::string_view wanted = kestavion_base::utf::trim(*preferred);
    if (!wanted.empty()) {
      if (auto c = preferred_device(wanted)) {
        klog::info(kTarget, "using user-preferred input device", {{"device", c->name}});
        return std::move(*c);
      }
      klog::warn(kTarget, "praeferiertes Mikrofon nicht gefunden - falle auf Windows-Default zurueck",
                 {{"preferred", wanted}});
    }
  }
  if (auto d = host::default_input_device()) {
    std::string name = d->name().value_or(std::string(kUnknownName));
    return Choice{std::move(*d), std::move(name), false};
  }
  auto devices = host::input_devices();
  if (!devices) return std::unexpected(SttError::other(fmt::format("input_devices failed: {}", devices.error().message)));
  if (devices->empty()) {
    return std::unexpected(
        SttError::other("kein Eingabegeraet verfuegbar (Mikrofon angeschlossen und in Windows aktiviert?)"));
  }
  host::Device first = devices->front();
  std::string name = first.name().value_or(std::string(kUnknownName));
  klog::warn(kTarget, "kein Standard-Mikrofon gesetzt, verwende erstes verfuegbares Eingabegeraet", {{"device", name}});
  return Choice{std::move(first), std::move(name), true};
}

}  // namespace

std::expected<CaptureSession, SttError> start_capture(std::optional<std::string_view> preferred) {
  auto choice = choose_device(preferred);
  if (!choice) return std::unexpected(choice.error());

  auto config = choice->device.default_input_config();
  if (!config) {
    return std::unexpected(
        SttError::other(fmt::format("default_input_config ({}): {}", choice->name, config.error().message)));
  }
  const std::string_view format_name = host::sample_format_name(config->sample_format);
  klog::info(kTarget, "Audio-Capture startet",
             {{"device", choice->name},
              {"used_fallback", choice->used_fallback},
              {"sample_rate", config->sample_rate},
              {"channels", config->channels},
              {"sample_format", format_name}});

  auto buffer = std::make_shared<CaptureBuffer>();
  buffer->sample_rate = config->sample_rate;
  buffer->channels = config->channels;
  buffer->samples.reserve(static_cast<size_t>(config->sample_rate) * 10);
  auto level = std::make_shared<CaptureLevel>(0.0f);

  // Stream errors are logged; the host decides whether more blocks come.
  host::ErrorCallback on_error = [](const host::HostError& e) {
    klog::error(kTarget, fmt::format("audio input stream error: {}", e.message));
  };

  std::expected<host::InputStream, host::HostError> stream = std::unexpected(host::HostError{});
  std::string_view build_name;
  switch (config->sample_format) {
    case host::SampleFormat::I16:
      build_name = "i16";
      stream = choice->device.build_input_stream<int16_t>(*config, data_callback<int16_t>(buffer, level), on_error);
      break;
    case host::SampleFormat::U16:
      build_name = "u16";
      stream = choice->device.build_input_stream<uint16_t>(*config, data_callback<uint16_t>(buffer, level), on_error);
      break;
    case host::SampleFormat::F32:
      build_name = "f32";
      stream = choice->device.build_input_stream<float>(*config, data_callback<float>(buffer, level), on_error);
      break;
    default:
      return std::unexpected(SttError::invalid_audio(fmt::format("unsupported sample format: {}", format_name)));
  }
  if (!stream) {
    return std::unexpected(
        SttError::other(fmt::format("build_input_stream {}: {}", build_name, stream.error().message)));
  }
  if (auto played = stream->play(); !played) {
    std::string text = fmt::format("stream play: {}", played.error().message);
    stream = std::unexpected(host::HostError{});  // release the stream
    return std::unexpected(SttError::other(std::move(text)));
  }
  return CaptureSession(std::move(*stream), std::move(buffer), std::move(level));
}

std::expected<AudioBuffer, SttError> stop_capture(CaptureSession session) {
  session.stream_.reset();  // stops the stream: no callback runs after this
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  AudioBuffer taken;
  {
    std::lock_guard lock(session.buffer_->mutex);
    taken.samples = std::move(session.buffer_->samples);
    session.buffer_->samples.clear();
    taken.sample_rate = session.buffer_->sample_rate;
    taken.channels = session.buffer_->channels;
  }
  return resample_to_16k_mono(taken);
}

}  // namespace kestavion_audio
