/*
 * Builds one line of text from an error's kind and its stored value.
 */
#include "kestavion_base/stt_error.hpp"

namespace kestavion_base {

std::string SttError::display() const {
  switch (kind) {
    case Kind::Io: return "IO error: " + value;
    case Kind::ModelNotFound: return "model not found: " + value;
    case Kind::ModelLoad: return "model load failed: " + value;
    case Kind::Inference: return "inference failed: " + value;
    case Kind::Network: return "network error: " + value;
    case Kind::InvalidAudio: return "invalid audio: " + value;
    case Kind::UnsupportedLanguage: return "unsupported language: " + value;
    // No prefix here, so the value has to read as a complete message by itself.
    case Kind::Other: return value;
  }
  return value;
}

}  // namespace kestavion_base
