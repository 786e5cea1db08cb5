#pragma once
// The one persona reader behind every stored form: JSON values come from the strict JSON reader,
// TOML documents are first turned into the same tree.
#include "kestavion_persona/persona.hpp"

namespace kestavion_persona::detail {

struct ReadOptions {
  DuplicateKeys duplicates = DuplicateKeys::Reject;
  bool toml = false;  // only changes how a non-text language is described
};

std::expected<Persona, kestavion_base::strict_json::Error> read_persona(const kestavion_base::strict_json::Value& v,
                                                                        const ReadOptions& options);

}  // namespace kestavion_persona::detail
