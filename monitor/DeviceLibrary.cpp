/*
 * Loads the device library, looks up its entry points by name into an EntryPoints table, and wraps
 * the table in a LibraryDevice that turns each raw call into a DeviceApi method. LibraryDevice
 * supplies the out-parameters, ANSI buffers and wide outs that the library fills, and it returns
 * only the useful value. DeviceLibraryHandle owns the loaded library under its mutex, so the host
 * and the monitor share one library. bindDeviceLibrary stores whatever the loader returned before
 * it checks it, so even a failed load replaces and releases a library stored earlier.
 */
#include "monitor/DeviceLibrary.h"

#include <string>
#include <string_view>

#include "platform/DeviceAbi.h"
#include "platform/Text.h"

namespace callerid {

namespace {

// Room past the N characters (and NUL) that the library may use: a library
// that writes a little beyond its buffer must not overwrite the stack or
// the heap around it. Only the first N characters are read back.
constexpr size_t kBufferSlack = 512;

// An ANSI buffer of N blanks and a NUL, read back as all N characters,
// trimmed of characters at or below the blank, converted to UTF-8.
class AnsiBuffer {
 public:
  // Example for n = 300: 813 bytes in all, where bytes 0 to 299 are blanks, byte 300 is the NUL,
  // and the slack that follows is zeros.
  explicit AnsiBuffer(size_t n) : n_(n), bytes_(n + 1 + kBufferSlack, '\0') {
    bytes_.replace(0, n, n, ' ');
  }
  char* data() { return bytes_.data(); }
  // Reads exactly n_ bytes whatever the library wrote. NULs and blanks are at or below the blank,
  // so trimming drops them: "0123" followed by a NUL and 295 blanks gives "0123".
  std::string text() const {
    return platform::utf8FromAnsi(
        platform::trimControlAndBlank(std::string_view(bytes_.data(), n_)));
  }

 private:
  size_t n_;
  std::string bytes_;
};

// out starts as null, the library sets it, and platform::takeWideOut turns it into a UTF-8 string.
std::string callWideOut(WideOutFn fn) {
  OrvaneWide out = nullptr;
  fn(&out);
  return platform::takeWideOut(out);
}

// Every pointer stays null until find fills it; the table is used only when all fifteen are found.
struct EntryPoints {
  GetNewAnswerFn GetNewAnswer = nullptr;
  LineFn2 GetAnswer = nullptr;
  LineTextFn GetCallerID = nullptr;
  LineFn3 GetHockOn = nullptr;
  LineFn2 GetHockOff = nullptr;
  LineTextFn GetDialNumber2 = nullptr;
  LineFn3 GetRing = nullptr;
  LineFn2 GetLineDisconnect = nullptr;
  LineFn3 GetMissedCall = nullptr;
  DeviceConnectFn GetDeviceConnect = nullptr;
  WideOutFn Get_Line_NO = nullptr;
  WideOutFn GetVerDevice = nullptr;
  WideOutFn GetFirmware_Ver = nullptr;
  WideOutFn GetLineStatus = nullptr;
  DeviceDisConnectFn GetDeviceDisConnect = nullptr;
};

class LibraryDevice : public DeviceApi {
 public:
  explicit LibraryDevice(const EntryPoints& e) : e_(e) {}

  // The 300-character buffer gives the library room to write, but only the returned byte is passed
  // on.
  uint8_t GetNewAnswer() override {
    AnsiBuffer buf(300);
    return e_.GetNewAnswer(buf.data());
  }
  short GetAnswer() override { return line2(e_.GetAnswer); }
  LineText GetCallerID() override { return lineText(e_.GetCallerID, 300); }
  short GetHockOn() override { return line3(e_.GetHockOn); }
  short GetHockOff() override { return line2(e_.GetHockOff); }
  LineText GetDialNumber2() override { return lineText(e_.GetDialNumber2, 100); }
  short GetRing() override { return line3(e_.GetRing); }
  short GetLineDisconnect() override { return line2(e_.GetLineDisconnect); }
  short GetMissedCall() override { return line3(e_.GetMissedCall); }
  // Of the three outs only the third, the line count, is returned.
  short GetDeviceConnect() override {
    short a = 0, b = 0, lineCount = 0;
    e_.GetDeviceConnect(&a, &b, &lineCount);
    return lineCount;
  }
  std::string GetFirmware_Ver() override { return callWideOut(e_.GetFirmware_Ver); }
  std::string Get_Line_NO() override { return callWideOut(e_.Get_Line_NO); }
  std::string GetVerDevice() override { return callWideOut(e_.GetVerDevice); }
  std::string GetLineStatus() override { return callWideOut(e_.GetLineStatus); }
  void GetDeviceDisConnect() override {
    short a = 0;
    e_.GetDeviceDisConnect(&a);
  }

 private:
  // The second out is the line number; the other outs are discarded. line3 does the same with a
  // third out.
  static short line2(LineFn2 fn) {
    short a = 0, line = 0;
    fn(&a, &line);
    return line;
  }
  static short line3(LineFn3 fn) {
    short a = 0, line = 0, b = 0;
    fn(&a, &line, &b);
    return line;
  }
  static LineText lineText(LineTextFn fn, size_t n) {
    short a = 0;
    LineText out;
    AnsiBuffer buf(n);
    fn(&a, &out.line, buf.data());
    out.text = buf.text();
    return out;
  }

  EntryPoints e_;
};

// Casts the symbol's address to the entry point's function type; false when the library has no
// such name.
template <class Fn>
bool find(platform::DynamicLibrary& library, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(library.symbol(name));
  return out != nullptr;
}

}  // namespace

// library_ is swapped under the lock, but the previous library is destroyed only when `previous`
// leaves scope after the lock is released, so its unload never runs while mu_ is held.
// unloadTried_ is reset, so the new library can be unloaded once.
void DeviceLibraryHandle::store(std::unique_ptr<platform::DynamicLibrary> library) {
  std::unique_ptr<platform::DynamicLibrary> previous;
  {
    platform::MutexLock lock(mu_);
    previous = std::move(library_);
    library_ = std::move(library);
    loaded_ = library_ != nullptr;
    unloadTried_ = false;
  }
  // `previous` is released (and so unloaded) outside the lock.
}

bool DeviceLibraryHandle::loaded() const {
  platform::MutexLock lock(mu_);
  return loaded_;
}

// unloadTried_ allows one platform unload per stored library; any later call returns false. If the
// platform refuses with OnSuccess, loaded_ stays true and no further attempt is made until store()
// is called again.
bool DeviceLibraryHandle::unload(MarkNotLoaded mark) {
  platform::MutexLock lock(mu_);
  if (!loaded_ || !library_) return false;
  bool unloaded = false;
  if (!unloadTried_) {
    unloadTried_ = true;
    unloaded = library_->unload();
  }
  if (unloaded || mark == MarkNotLoaded::Always) loaded_ = false;
  return unloaded;
}

// A function-local static, initialised to true on first use and shared by every caller in the
// process.
std::atomic<bool>& deviceLibraryAccessed() {
  static std::atomic<bool> accessed{true};
  return accessed;
}

std::string deviceLibraryFileName() { return platform::sharedLibraryFileName("DllOrvaneCaller"); }

std::unique_ptr<DeviceApi> bindDeviceLibrary(platform::LibraryLoader& loader,
                                             DeviceLibraryHandle& handle, DiagnosticLog& log) {
  std::unique_ptr<platform::DynamicLibrary> owned = loader.load(deviceLibraryFileName());
  platform::DynamicLibrary* library = owned.get();
  handle.store(std::move(owned));
  if (!library) {
    log.write("Service DLL Access Error : ");
    return nullptr;
  }
  WideOutFn getVerDll = nullptr;
  // GetVerDll is optional: without it no success is logged and the flag is not set again.
  if (find(*library, "GetVerDll", getVerDll)) {
    log.write("Service DLL Access OK : ");
    callWideOut(getVerDll);  // the text is not used: the call marks the library as accessed
    deviceLibraryAccessed() = true;
  }
  EntryPoints e;
  // The && chain stops at the first missing name and returns nullptr without logging anything; the
  // library stays stored in the handle.
  const bool complete =
      find(*library, "GetNewAnswer", e.GetNewAnswer) && find(*library, "GetAnswer", e.GetAnswer) &&
      find(*library, "GetCallerID", e.GetCallerID) && find(*library, "GetHockOn", e.GetHockOn) &&
      find(*library, "GetHockOff", e.GetHockOff) &&
      find(*library, "GetDialNumber2", e.GetDialNumber2) && find(*library, "GetRing", e.GetRing) &&
      find(*library, "GetLineDisconnect", e.GetLineDisconnect) &&
      find(*library, "GetMissedCall", e.GetMissedCall) &&
      find(*library, "GetDeviceConnect", e.GetDeviceConnect) &&
      find(*library, "Get_Line_NO", e.Get_Line_NO) &&
      find(*library, "GetVerDevice", e.GetVerDevice) &&
      find(*library, "GetFirmware_Ver", e.GetFirmware_Ver) &&
      find(*library, "GetLineStatus", e.GetLineStatus) &&
      find(*library, "GetDeviceDisConnect", e.GetDeviceDisConnect);
  if (!complete) return nullptr;
  return std::make_unique<LibraryDevice>(e);
}

}  // namespace callerid
