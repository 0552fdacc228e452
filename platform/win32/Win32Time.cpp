/*
 * Converts text between UTF-8 and Windows wide strings through the platform's UTF-16 helpers, and
 * answers clock, locale format, upper-casing, ANSI code page and error message queries with Win32
 * calls. The functions share no state, and each can be called alone in any order.
 */
#include <windows.h>

#include "platform/Clock.h"
#include "platform/Locale.h"
#include "platform/Text.h"
#include "platform/win32/Win32Text.h"

namespace callerid::platform {

namespace win32 {
// wchar_t is 16 bits on Windows, so copying element by element keeps each UTF-16 code unit
// unchanged.
std::wstring wide(std::string_view utf8) {
  std::u16string u = utf16FromUtf8(utf8);
  return std::wstring(u.begin(), u.end());
}
std::string narrow(std::wstring_view w) {
  return utf8FromUtf16(std::u16string(w.begin(), w.end()));
}
std::string systemMessage(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates buf, which LocalFree releases, and n
  // counts characters without the terminator. A failed lookup gives an empty string, and the loop
  // below strips the CR LF that system messages end with.
  std::string text = n && buf ? narrow(std::wstring_view(buf, n)) : std::string();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}
}  // namespace win32

LocalDateTime localNowFromSystem() {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  return LocalDateTime{st.wYear,   st.wMonth,  st.wDay,         st.wHour,
                       st.wMinute, st.wSecond, st.wMilliseconds};
}

namespace {
std::string localeInfo(LCTYPE type, const char* fallback) {
  wchar_t buf[128] = {};
  // The result counts the terminator, and 0 means failure, so n <= 1 is a failure or an empty
  // value and takes the fallback. For example, n = 9 gives 8 characters.
  int n = GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, type, buf, 128);
  if (n <= 1) return fallback;
  return win32::narrow(std::wstring_view(buf, static_cast<size_t>(n - 1)));
}
}  // namespace

LocaleFormats systemLocaleFormats() {
  LocaleFormats f;
  // Each fallback is used only when the user locale gives no value for its field.
  f.shortDate = localeInfo(LOCALE_SSHORTDATE, "M/d/yyyy");
  f.longTime = localeInfo(LOCALE_STIMEFORMAT, "h:mm:ss tt");
  f.am = localeInfo(LOCALE_S1159, "AM");
  f.pm = localeInfo(LOCALE_S2359, "PM");
  return f;
}

std::string systemUpperCase(std::string_view utf8) {
  std::wstring in = win32::wide(utf8);
  if (in.empty()) return "";
  // The first call, with no output buffer, returns the size needed and the second call fills it.
  // If the size query fails, the input comes back unchanged.
  int n = LCMapStringEx(LOCALE_NAME_USER_DEFAULT, LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING,
                        in.c_str(), static_cast<int>(in.size()), nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return std::string(utf8);
  std::wstring out(static_cast<size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_USER_DEFAULT, LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING, in.c_str(),
                static_cast<int>(in.size()), out.data(), n, nullptr, nullptr, 0);
  return win32::narrow(out);
}

std::string ansiFromUtf8(std::string_view utf8) {
  std::wstring w = win32::wide(utf8);
  if (w.empty()) return "";
  int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  // A size of 0 or less (failure) gives an empty string. Characters with no equivalent in the ANSI
  // code page take the system's default character.
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_ACP, 0, w.c_str(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::string utf8FromAnsi(std::string_view ansi) {
  if (ansi.empty()) return "";
  int n = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), w.data(), n);
  return win32::narrow(w);
}

}  // namespace callerid::platform
