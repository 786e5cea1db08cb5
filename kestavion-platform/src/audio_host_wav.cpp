/*
 * Decodes RIFF/WAVE data into interleaved samples. read_wav loads the whole file and passes the
 * bytes to parse_wav, which walks the chunks, remembers the format and the place of the data,
 * checks the layout and only then converts. 16-bit PCM stays as integers, while the other
 * supported layouts become floats; to_float gives floats for either. Failures come back as text,
 * to which read_wav adds the path.
 */
#include "kestavion_platform/audio_host_wav.hpp"

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace kestavion_platform::audio {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Builds the value byte by byte, so the result doesn't depend on the host's byte order. Each byte
// is widened to unsigned first because shifting a high byte by 24 as an int could overflow.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

size_t WavData::frames() const {
  const size_t n = std::visit([](const auto& v) { return v.size(); }, samples);
  return channels == 0 ? 0 : n / channels;
}

// Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0. Samples already held
// as floats are copied unchanged.
std::vector<float> WavData::to_float() const {
  if (const auto* f = std::get_if<std::vector<float>>(&samples)) return *f;
  const auto& i = std::get<std::vector<int16_t>>(samples);
  std::vector<float> out(i.size());
  for (size_t k = 0; k < i.size(); ++k) out[k] = static_cast<float>(i[k]) / 32768.0f;
  return out;
}

std::expected<WavData, std::string> parse_wav(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return std::unexpected("not a RIFF/WAVE file");
  }
  uint16_t format = 0, channels = 0, bits = 0, block_align = 0;
  uint32_t rate = 0;
  bool have_fmt = false;
  const uint8_t* data = nullptr;
  size_t data_size = 0;

  size_t pos = 12;
  // A chunk header takes 8 bytes. With that many present, the subtraction for available below
  // cannot wrap.
  while (pos + 8 <= bytes.size()) {
    const uint8_t* chunk = bytes.data() + pos;
    const uint32_t size = le32(chunk + 4);
    const size_t body = pos + 8;
    const size_t available = bytes.size() - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // The fields read below reach up to byte 16 of the body, so a shorter chunk is refused
      // before any is touched.
      if (size < 16 || size > available) return std::unexpected("truncated fmt chunk");
      const uint8_t* f = bytes.data() + body;
      format = le16(f);
      channels = le16(f + 2);
      rate = le32(f + 4);
      block_align = le16(f + 12);
      bits = le16(f + 14);
      // The extensible tag only says that the real format code stands further on, at offset 24.
      // After this step the code is compared just like a plain one.
      if (format == kFormatExtensible) {
        if (size < 40) return std::unexpected("truncated extensible fmt chunk");
        format = le16(f + 24);  // first two bytes of the sub-format GUID
      }
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      data = bytes.data() + body;
      // Streaming writers leave the size open (0 or 0xFFFFFFFF): take what is there.
      data_size = (size == 0 || size > available) ? available : size;
      // The walk ends at the first data chunk, so a fmt chunk that comes later is not seen and the
      // file is rejected.
      break;
    }
    // Chunks are padded to an even length: a body of 5 bytes advances by 6.
    pos = body + size + (size & 1u);
  }
  if (!have_fmt) return std::unexpected("no fmt chunk");
  if (data == nullptr) return std::unexpected("no data chunk");
  if (channels == 0 || rate == 0) return std::unexpected("sample rate or channel count is 0");
  const uint16_t bytes_per_sample = bits / 8;
  // Guarantees that block_align is at least 1 before it is used as a divisor, and that samples are
  // tightly packed. For 24-bit stereo it must be 3 * 2 = 6.
  if (bits % 8 != 0 || bytes_per_sample == 0 || block_align != bytes_per_sample * channels) {
    return std::unexpected(fmt::format("unsupported sample layout: {} bits, block align {}", bits, block_align));
  }

  WavData out;
  out.sample_rate = rate;
  out.channels = channels;
  // Dividing first drops an incomplete last frame: 10 bytes of 16-bit stereo give 10 / 4 * 2 = 4
  // samples. The loops below therefore stay within data_size.
  const size_t count = data_size / block_align * channels;
  if (format == kFormatPcm && bits == 16) {
    std::vector<int16_t> v(count);
    for (size_t k = 0; k < count; ++k) v[k] = static_cast<int16_t>(le16(data + 2 * k));
    out.samples = std::move(v);
    return out;
  }
  std::vector<float> v(count);
  if (format == kFormatPcm && bits == 8) {
    // 8-bit samples are unsigned with silence at 128, so 0 becomes -1.0 and 255 about 0.992.
    for (size_t k = 0; k < count; ++k) v[k] = (static_cast<float>(data[k]) - 128.0f) / 128.0f;
  } else if (format == kFormatPcm && bits == 24) {
    for (size_t k = 0; k < count; ++k) {
      const uint8_t* p = data + 3 * k;
      // The three bytes go into the top of the word so that the signed shift back by 8 copies the
      // sign down. Bytes 00 00 80 become -8388608, which scales to -1.0.
      int32_t s = static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 8) | (static_cast<uint32_t>(p[1]) << 16) |
                                       (static_cast<uint32_t>(p[2]) << 24)) >> 8;
      v[k] = static_cast<float>(s) / 8388608.0f;
    }
  } else if (format == kFormatPcm && bits == 32) {
    for (size_t k = 0; k < count; ++k) {
      // Goes through double, which holds every 32-bit integer exactly, so rounding happens only
      // once, on the way to float.
      v[k] = static_cast<float>(static_cast<double>(static_cast<int32_t>(le32(data + 4 * k))) / 2147483648.0);
    }
  } else if (format == kFormatFloat && bits == 32) {
    for (size_t k = 0; k < count; ++k) {
      const uint32_t u = le32(data + 4 * k);
      // Copies the bit pattern rather than converting the number. Values beyond -1.0 to 1.0 are
      // kept as stored.
      std::memcpy(&v[k], &u, 4);
    }
  } else if (format == kFormatFloat && bits == 64) {
    for (size_t k = 0; k < count; ++k) {
      const uint64_t u = le32(data + 8 * k) | (static_cast<uint64_t>(le32(data + 8 * k + 4)) << 32);
      double d;
      std::memcpy(&d, &u, 8);
      v[k] = static_cast<float>(d);
    }
  } else {
    return std::unexpected(fmt::format("unsupported WAV format {} with {} bits", format, bits));
  }
  out.samples = std::move(v);
  return out;
}

std::expected<WavData, std::string> read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", path.string()));
  // The stream buffer iterators take every byte, whitespace included. The extra parentheses stop
  // the line from being parsed as a function declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path.string()));
  auto parsed = parse_wav(bytes);
  if (!parsed) return std::unexpected(fmt::format("{}: {}", path.string(), parsed.error()));
  return parsed;
}

}  // namespace kestavion_platform::audio
