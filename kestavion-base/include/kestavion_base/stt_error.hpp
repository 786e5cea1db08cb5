#pragma once
// The error of the capture, speech-preparation, speech-to-text and chat steps.
// Each kind carries one text and displays as a fixed prefix followed by that text.
#include <string>
#include <utility>

namespace kestavion_base {

struct SttError {
  enum class Kind { Io, ModelNotFound, ModelLoad, Inference, Network, InvalidAudio, UnsupportedLanguage, Other };

  Kind kind = Kind::Other;
  std::string value;

  static SttError io(std::string v) { return {Kind::Io, std::move(v)}; }
  static SttError model_not_found(std::string v) { return {Kind::ModelNotFound, std::move(v)}; }
  static SttError model_load(std::string v) { return {Kind::ModelLoad, std::move(v)}; }
  static SttError inference(std::string v) { return {Kind::Inference, std::move(v)}; }
  static SttError network(std::string v) { return {Kind::Network, std::move(v)}; }
  static SttError invalid_audio(std::string v) { return {Kind::InvalidAudio, std::move(v)}; }
  static SttError unsupported_language(std::string v) { return {Kind::UnsupportedLanguage, std::move(v)}; }
  static SttError other(std::string v) { return {Kind::Other, std::move(v)}; }

  // "IO error: ...", "network error: ...", ...; Other shows its text alone.
  std::string display() const;

  bool operator==(const SttError&) const = default;
};

}  // namespace kestavion_base
