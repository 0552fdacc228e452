#pragma once
// Wide-string helpers for the Win32 implementations only.
#include <string>
#include <string_view>

namespace callerid::platform::win32 {
std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view wide);
// The system's message text for a Win32 error code (no trailing line break).
std::string systemMessage(unsigned long code);
}  // namespace callerid::platform::win32
