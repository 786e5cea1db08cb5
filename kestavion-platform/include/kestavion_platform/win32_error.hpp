#pragma once
// The text of a Windows error code the way the program reports it: the code (when above 0) turned
// into an HRESULT of facility Win32, then the system message for it with trailing white space
// removed, a blank, and the HRESULT as "(0x" + eight upper-case hex digits + ")". Without a system
// message the text is only "0x" and the eight digits.
//
//   win32::error_text(1409) == "Die Zugriffstaste ist bereits registriert. (0x80070581)"
#include <string>

#include "kestavion_platform/win32.hpp"

namespace kestavion_platform::win32 {

std::string error_text(DWORD last_error);

// error_text(GetLastError()), read at once.
std::string last_error_text();

}  // namespace kestavion_platform::win32
