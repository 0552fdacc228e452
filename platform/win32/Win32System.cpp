// Guids, the local address, library loading and Wide outs on Windows.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdlib>
#include <vector>

#include "platform/DeviceAbi.h"
#include "platform/DynamicLibrary.h"
#include "platform/Guid.h"
#include "platform/NetworkInfo.h"
#include "platform/win32/Win32Text.h"

namespace callerid::platform {

namespace {

class Win32Guids : public GuidSource {
 public:
  std::string newGuid() override {
    GUID g{};
    // When CoCreateGuid does not return S_OK, UuidCreate fills the same 16-byte struct, since GUID
    // and UUID share one layout.
    if (CoCreateGuid(&g) != S_OK) UuidCreate(reinterpret_cast<UUID*>(&g));
    // Each field is written most significant byte first, so Data1 0x12345678 gives 12 34 56 78
    // whatever the host byte order. Data4 is copied as it is, which puts the bytes in the GUID's
    // textual order.
    unsigned char b[16] = {static_cast<unsigned char>(g.Data1 >> 24),
                           static_cast<unsigned char>(g.Data1 >> 16),
                           static_cast<unsigned char>(g.Data1 >> 8),
                           static_cast<unsigned char>(g.Data1),
                           static_cast<unsigned char>(g.Data2 >> 8),
                           static_cast<unsigned char>(g.Data2),
                           static_cast<unsigned char>(g.Data3 >> 8),
                           static_cast<unsigned char>(g.Data3),
                           g.Data4[0],
                           g.Data4[1],
                           g.Data4[2],
                           g.Data4[3],
                           g.Data4[4],
                           g.Data4[5],
                           g.Data4[6],
                           g.Data4[7]};
    return formatGuid(b);
  }
};

class Win32NetworkInfo : public NetworkInfo {
 public:
  std::string localIPv4() override {
    wchar_t forced[64];
    // The environment variable overrides the adapter scan. The call returns 0 when the variable is
    // unset and the size it needs (64 or more) when the buffer is too small, so only 1..63 means
    // the value fit.
    DWORD n = GetEnvironmentVariableW(L"CALLERID_LOCAL_ADDRESS", forced, 64);
    if (n > 0 && n < 64) return win32::narrow(std::wstring_view(forced, n));
    ULONG size = 0;
    // The probe with no buffer reports the size it needs through ERROR_BUFFER_OVERFLOW. Any other
    // result, such as having no adapters, yields an empty string.
    if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) return "";
    std::vector<unsigned char> buf(size);
    auto* info = reinterpret_cast<IP_ADAPTER_INFO*>(buf.data());
    if (GetAdaptersInfo(info, &size) != NO_ERROR) return "";
    // The first Ethernet adapter in the linked list that has an assigned address wins. Adapters of
    // every other type are skipped.
    for (auto* a = info; a; a = a->Next) {
      if (a->Type != MIB_IF_TYPE_ETHERNET) continue;
      // String is a fixed 16-char array, so strnlen keeps the read inside it even without a
      // terminator.
      std::string ip(a->IpAddressList.IpAddress.String,
                     strnlen(a->IpAddressList.IpAddress.String, 16));
      if (!ip.empty() && ip != "0.0.0.0") return ip;
    }
    return "";
  }
};

class Win32Library : public DynamicLibrary {
 public:
  explicit Win32Library(HMODULE h) : h_(h) {}
  ~Win32Library() override { unload(); }
  void* symbol(const char* name) override {
    return h_ ? reinterpret_cast<void*>(GetProcAddress(h_, name)) : nullptr;
  }
  // Clearing h_ makes a second unload return true without freeing again, and makes symbol return
  // nullptr afterwards.
  bool unload() override {
    if (!h_) return true;
    bool ok = FreeLibrary(h_) != 0;
    h_ = nullptr;
    return ok;
  }
  bool loaded() const override { return h_ != nullptr; }

 private:
  HMODULE h_;
};

class Win32Loader : public LibraryLoader {
 public:
  std::unique_ptr<DynamicLibrary> load(const std::string& bareName) override {
    // A bare name searches the executable's directory first.
    HMODULE h = LoadLibraryW(win32::wide(bareName).c_str());
    // A failed load returns null and gives no error detail.
    if (!h) return nullptr;
    return std::make_unique<Win32Library>(h);
  }
};

}  // namespace

// Created on first use and shared by every caller, unlike newSystemGuidSource, which gives each
// caller its own instance.
GuidSource& systemGuids() {
  static Win32Guids guids;
  return guids;
}

std::unique_ptr<GuidSource> newSystemGuidSource() { return std::make_unique<Win32Guids>(); }

NetworkInfo& systemNetworkInfo() {
  static Win32NetworkInfo info;
  return info;
}

LibraryLoader& systemLibraryLoader() {
  static Win32Loader loader;
  return loader;
}

// For example, "device" becomes "device.dll".
std::string sharedLibraryFileName(std::string_view name) { return std::string(name) + ".dll"; }

std::string executableDirectory() {
  wchar_t buf[MAX_PATH * 2] = {};
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 2);
  std::wstring path(buf, n);
  // The trailing separator is kept: "C:\app\x.exe" gives "C:\app\". With no separator, npos + 1
  // wraps to 0 and the result is empty.
  return win32::narrow(path.substr(0, path.find_last_of(L"\\/") + 1));
}

// Takes ownership of the BSTR and frees it. SysStringLen supplies the length, so embedded nulls
// survive, and a null value gives an empty string.
std::string takeWideOut(OrvaneWide value) {
  if (!value) return "";
  std::string text = win32::narrow(std::wstring_view(value, SysStringLen(value)));
  SysFreeString(value);
  return text;
}

// Ownership of the new BSTR passes to the receiver, and takeWideOut is the matching release. The
// cast is sound because char16_t and OLECHAR are both 16 bits on Windows.
OrvaneWide makeWideOut(const std::u16string& text) {
  return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()),
                           static_cast<UINT>(text.size()));
}

}  // namespace callerid::platform
