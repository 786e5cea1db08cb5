#pragma once
// Unicode lower-casing of UTF-8 text (simple per-character mapping of the C.UTF-8 locale).
#include <string>
#include <string_view>

namespace kestavion_llm_mistral::detail {

std::string unicode_lower(std::string_view s);

}  // namespace kestavion_llm_mistral::detail
