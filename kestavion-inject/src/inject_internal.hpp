#pragma once
// Pieces shared by the typing and the clipboard halves of the injection.
#include <string_view>

#include "kestavion_platform/win32.hpp"

namespace kestavion_inject::detail {

inline constexpr std::string_view kTarget = "kestavion_inject";

// Sleeps on the calling thread; the injection's waits give the target application time to react.
void sleep_ms(int ms);

// Sends keyboard inputs in one SendInput call; the number Windows reports as inserted (with fewer
// than all, GetLastError says why).
kestavion_platform::win32::UINT send_inputs(const kestavion_platform::win32::INPUT* inputs,
                                            kestavion_platform::win32::UINT count);

kestavion_platform::win32::INPUT keyboard_input(kestavion_platform::win32::WORD vk,
                                                kestavion_platform::win32::WORD scan,
                                                kestavion_platform::win32::DWORD flags);

}  // namespace kestavion_inject::detail
