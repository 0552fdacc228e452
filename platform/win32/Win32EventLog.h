#pragma once
// Registration of the event sources the executable reports under, so the
// event viewer finds their message texts in the executable's message table.
// Windows only; administrator rights (HKEY_LOCAL_MACHINE).
#include <string>

namespace callerid::platform::win32 {

// Creates or updates
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\<source> with
// EventMessageFile = `messageFile` and TypesSupported = error, warning and
// information. Returns false when the key or a value cannot be written
// (nothing is rolled back: a half-written source only loses its texts).
bool registerEventSource(const std::string& source, const std::string& messageFile);

// Removes that key; false when it was there and could not be removed.
bool unregisterEventSource(const std::string& source);

}  // namespace callerid::platform::win32
