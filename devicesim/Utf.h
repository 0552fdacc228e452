#pragma once
#include <string>
#include <string_view>

namespace callerid::devicesim {

// Scenario files are UTF-8; Wide outs are UTF-16. Invalid or truncated
// sequences become U+FFFD rather than failing: a device never refuses to answer.
std::u16string utf16FromUtf8(std::string_view text);

}  // namespace callerid::devicesim
