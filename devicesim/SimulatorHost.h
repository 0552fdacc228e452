#pragma once
// What the simulated library needs from the operating system it is loaded
// into. One implementation per platform, picked by CMake.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/DeviceAbi.h"

namespace callerid::devicesim {

// Full path of this library file as the loader found it; empty if unknown.
std::filesystem::path libraryFilePath();

// The scenario path named by ORVANE_SIM_SCENARIO in this process's
// environment; nullopt when the variable is unset or empty.
std::optional<std::filesystem::path> scenarioPathFromEnvironment();

// A Wide out the way the host frees it (BSTR / malloc'd char16_t*);
// nullptr only when memory runs out.
OrvaneWide allocateWide(const std::u16string& text);

}  // namespace callerid::devicesim
