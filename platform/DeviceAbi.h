#pragma once
// The device library's entry points as the box's maker exports them:
// extern "C", __stdcall on 32-bit Windows under their plain names.
// A Wide out is a BSTR* on Windows (library allocates with SysAllocString,
// caller frees with SysFreeString) and a char16_t** on POSIX (malloc'd,
// NUL-terminated UTF-16, freed by the caller with free()).

#include <string>

#ifdef _WIN32
#define ORVANE_API __stdcall
typedef wchar_t* OrvaneWide;
#else
#define ORVANE_API
typedef char16_t* OrvaneWide;
#endif

extern "C" {
typedef unsigned char(ORVANE_API* GetNewAnswerFn)(char* buf300);
typedef int(ORVANE_API* LineFn2)(short* a,
                                 short* line);  // GetAnswer, GetHockOff, GetLineDisconnect
typedef int(ORVANE_API* LineFn3)(short* a, short* line,
                                 short* b);  // GetHockOn, GetRing, GetMissedCall
typedef int(ORVANE_API* LineTextFn)(short* a, short* line,
                                    char* buf);  // GetCallerID (300), GetDialNumber2 (100)
typedef int(ORVANE_API* DeviceConnectFn)(short* a, short* b, short* lineCount);
typedef int(ORVANE_API* DeviceDisConnectFn)(short* a);
typedef int(ORVANE_API* WideOutFn)(
    OrvaneWide* out);  // GetFirmware_Ver, Get_Line_NO, GetVerDevice, GetLineStatus, GetVerDll
}

namespace callerid::platform {
// Converts a Wide out to UTF-8 and frees it the platform's way (null → "").
std::string takeWideOut(OrvaneWide value);
// Allocates a Wide out the platform's way (used by the simulated library).
OrvaneWide makeWideOut(const std::u16string& text);
}  // namespace callerid::platform
