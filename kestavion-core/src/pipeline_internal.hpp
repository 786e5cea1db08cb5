#pragma once
// What the first half of a dictation hands to the second.
#include "kestavion_core/pipeline.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kestavion_core {

struct Pipeline::Accepted {
  std::string text;  // the transcript, trimmed by the client
  std::vector<kestavion_dictionary::DictionaryEntry> dictionary_entries;
  std::size_t context_bias_count = 0;
  double raw_s = 0.0;
  double after_vad_s = 0.0;
  double trimmed_s = 0.0;
  std::uint64_t stt_ms = 0;
};

}  // namespace kestavion_core
