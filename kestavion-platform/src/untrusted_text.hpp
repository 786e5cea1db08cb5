#pragma once
// Text that other programs hand us (window titles, executable paths, device names): bounded,
// decoded with ill-formed sequences replaced by U+FFFD, and control characters left out, so that it
// can be shown and logged as it is.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestavion_platform::real {

// At most `max_units` UTF-16 units of UTF-8 text.
std::u16string untrusted_utf8(std::string_view bytes, std::size_t max_units);
// The same for Latin-1 text (the X STRING type).
std::u16string untrusted_latin1(std::string_view bytes, std::size_t max_units);
// UTF-8 text back, for names the sound server gives.
std::string untrusted_utf8_text(std::string_view bytes, std::size_t max_units);

}  // namespace kestavion_platform::real
