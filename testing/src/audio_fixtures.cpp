/*
 * Produces spoken test audio with external programs and hands it out as a WAV file, as decoded
 * samples or as a virtual microphone. Speech is synthesised by espeak-ng, then sox converts its
 * rate, channels and encoding and pads it with silence; the result stays in a per-user cache
 * folder under a name hashed from the options, so equal requests reuse one file across runs. Both
 * the clip and the microphone functions start from that cached file. Separately, raw float samples
 * can be written as a WAV without any tool. Failures come back as text in std::expected.
 */
#include "kestavion_testing/audio_fixtures.hpp"

#include "kestavion_platform/audio_host_wav.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

extern char** environ;

namespace kestavion_testing::audio {

namespace fs = std::filesystem;
namespace drv = kestavion_platform::audio::driver;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only names the folder; whoever writes there creates it first. The user id in the name keeps
// users of one machine from sharing files.
fs::path cache_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return dir / fmt::format("kestavion-test-audio-{}", getuid());
}

// A name unique to this process and call, for files that are renamed into place when complete.
fs::path scratch_name(const fs::path& dir, std::string_view stem) {
  // The process id separates test executables running in parallel, the atomic counter separates
  // threads within one of them.
  static std::atomic<unsigned> counter{0};
  return dir / fmt::format(".{}-{}-{}", stem, getpid(), counter++);
}

// Every option that changes the audio must appear here, or two different requests would share one
// cached file. The silences use the same six decimals that sox is given.
std::string option_key(const SpeechOptions& o) {
  return fmt::format("{}|{}|{}|{}|{:.6f}|{:.6f}|{}", o.text, o.voice, o.sample_rate, o.channels, o.lead_silence_s,
                     o.trail_silence_s, o.encoding == Encoding::I16 ? "i16" : "f32");
}

// WAV fields are little-endian, so the low byte goes first whatever the host's order: 0x1234
// becomes 34 12.
void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xFFFF));
  put16(s, static_cast<uint16_t>(v >> 16));
}

}  // namespace

std::expected<void, std::string> run_tool(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected("no program given");
  std::error_code ec;
  fs::create_directories(cache_dir(), ec);
  const fs::path err_file = scratch_name(cache_dir(), "stderr");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The pointers refer into argv's strings, which outlive the spawn; posix_spawnp wants a mutable
  // type and a null pointer at the end.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    fs::remove(err_file, ec);
    return std::unexpected(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
  }
  int status = 0;
  // A signal handler may interrupt the wait, which is then simply repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string err = read_text(err_file);
  fs::remove(err_file, ec);
  // Death by a signal counts as failure too. The message shows the raw wait status, so on Linux
  // exit code 1 reads as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(fmt::format("{} failed (status {}): {}", argv[0], status, err));
  }
  return {};
}

std::expected<fs::path, std::string> speech_wav(const SpeechOptions& o) {
  if (o.sample_rate == 0 || o.channels == 0) return std::unexpected("sample rate and channels must not be 0");
  const fs::path dir = cache_dir();
  const fs::path target = dir / fmt::format("speech-{:016x}.wav", std::hash<std::string>{}(option_key(o)));
  std::error_code ec;
  // A file under this name is taken as it is, without running the tools. It stays until someone
  // deletes it, even if a newly installed voice would sound different.
  if (fs::exists(target, ec)) return target;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));

  // The suffix is appended to the file name, since sox derives the format from it. Both files lie
  // in the target's folder, so the final rename stays within one file system.
  const fs::path raw = scratch_name(dir, "espeak") += ".wav";
  const fs::path out = scratch_name(dir, "sox") += ".wav";
  auto cleanup = [&] {
    fs::remove(raw, ec);
    fs::remove(out, ec);
  };
  if (auto ok = run_tool({"espeak-ng", "-v", o.voice, "-w", raw.string(), o.text}); !ok) {
    cleanup();
    return std::unexpected(ok.error());
  }
  // Without dither (-D) sox adds no random noise, so the padded silence stays exactly zero.
  std::vector<std::string> sox = {"sox", "-D", raw.string()};
  if (o.encoding == Encoding::I16) {
    sox.insert(sox.end(), {"-e", "signed-integer", "-b", "16"});
  } else {
    sox.insert(sox.end(), {"-e", "floating-point", "-b", "32"});
  }
  // The effects run in order: padding comes after the rate change, so its length is counted in
  // frames of the output rate.
  sox.insert(sox.end(), {out.string(), "rate", "-h", std::to_string(o.sample_rate), "channels",
                         std::to_string(o.channels), "pad", fmt::format("{:.6f}", o.lead_silence_s),
                         fmt::format("{:.6f}", o.trail_silence_s)});
  if (auto ok = run_tool(sox); !ok) {
    cleanup();
    return std::unexpected(ok.error());
  }
  fs::rename(out, target, ec);
  cleanup();
  if (ec) return std::unexpected(fmt::format("cannot store {}: {}", target.string(), ec.message()));
  return target;
}

std::expected<SpeechClip, std::string> speech_clip(const SpeechOptions& o) {
  auto path = speech_wav(o);
  if (!path) return std::unexpected(path.error());
  auto wav = kestavion_platform::audio::read_wav(*path);
  if (!wav) return std::unexpected(wav.error());
  SpeechClip clip;
  clip.path = *path;
  clip.sample_rate = wav->sample_rate;
  clip.channels = wav->channels;
  clip.samples = wav->to_float();
  // Frames, not samples, so the channel count plays no part: 0.25 s at 16000 Hz is 4000 frames.
  // This matches the padding sox added.
  clip.lead_frames = static_cast<size_t>(std::llround(o.lead_silence_s * o.sample_rate));
  clip.trail_frames = static_cast<size_t>(std::llround(o.trail_silence_s * o.sample_rate));
  return clip;
}

std::expected<void, std::string> write_wav(const fs::path& path, std::span<const float> samples, uint32_t sample_rate,
                                           uint16_t channels, Encoding encoding) {
  const uint16_t bytes_per_sample = encoding == Encoding::I16 ? 2 : 4;
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * bytes_per_sample);
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: the 44-byte header less 8 is 36, plus the
  // data.
  put32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put32(out, 16);
  // Format tag 1 is integer PCM, 3 is IEEE float.
  put16(out, encoding == Encoding::I16 ? 1 : 3);
  put16(out, channels);
  put32(out, sample_rate);
  // Bytes per second, then bytes per frame, then bits per sample: 16000 Hz mono I16 gives 32000, 2
  // and 16.
  put32(out, sample_rate * channels * bytes_per_sample);
  put16(out, static_cast<uint16_t>(channels * bytes_per_sample));
  put16(out, static_cast<uint16_t>(8 * bytes_per_sample));
  out += "data";
  put32(out, data_bytes);
  for (float v : samples) {
    if (encoding == Encoding::I16) {
      // Full scale is 32768, so 0.5 becomes 16384 and -1.0 becomes -32768, while 1.0 would
      // overflow int16 and is clamped to 32767. Float output below keeps values beyond full scale
      // unchanged.
      const long s = std::clamp(std::lrint(v * 32768.0f), -32768L, 32767L);
      put16(out, static_cast<uint16_t>(static_cast<int16_t>(s)));
    } else {
      uint32_t u;
      std::memcpy(&u, &v, 4);
      put32(out, u);
    }
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
  // Closing flushes the buffer, so a late write error, such as a full disk, shows in the stream
  // state before it is checked.
  f.close();
  if (!f) return std::unexpected(fmt::format("cannot write {}", path.string()));
  return {};
}

std::expected<drv::DeviceId, std::string> add_speech_microphone(std::string name, const MicrophoneOptions& options) {
  auto path = speech_wav(options.speech);
  if (!path) return std::unexpected(path.error());
  drv::VirtualDevice dev;
  dev.name = std::move(name);
  // The device is given the cached file's path, so that file has to stay in place while the device
  // may read it.
  dev.source = drv::WavFile{*path};
  dev.sample_format = options.sample_format;
  dev.pacing = options.pacing;
  auto id = drv::add_device(std::move(dev));
  if (!id) return id;
  // The default can only change once the device has been added, because it is chosen by the new
  // id.
  if (options.make_default) drv::set_default_input(*id);
  return id;
}

}  // namespace kestavion_testing::audio
