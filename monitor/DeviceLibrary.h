#pragma once
// Binding the maker's device library: loading it, finding its entry points
// and turning them into a DeviceApi; and the handle the host shares with the
// monitor so that the library is unloaded once, after the monitor is done.

#include <atomic>
#include <memory>
#include <string>

#include "monitor/DeviceApi.h"
#include "platform/DynamicLibrary.h"
#include "platform/Mutex.h"
#include "service/core/DiagnosticLog.h"

namespace callerid {

// The loaded device library, shared by the monitor (which stores it) and the
// host (which unloads it). Thread-safe.
class DeviceLibraryHandle {
 public:
  // What an unload that the platform refused does to loaded().
  enum class MarkNotLoaded {
    OnSuccess,  // stays loaded (the end of a monitor run)
    Always,     // marked not loaded all the same (a service stop)
  };

  // Keeps `library` (nullptr: nothing loaded). A library still held is
  // released, which unloads it.
  void store(std::unique_ptr<platform::DynamicLibrary> library);
  bool loaded() const;
  // Unloads the library; the platform unload runs at most once per stored
  // library, however often and from whichever threads this is called.
  // True when this call unloaded it. REQUIRES: nothing calls into the
  // library any more (no DeviceApi bound to it is used afterwards).
  bool unload(MarkNotLoaded mark = MarkNotLoaded::OnSuccess);

 private:
  mutable platform::Mutex mu_;
  std::unique_ptr<platform::DynamicLibrary> library_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
  bool unloadTried_ GUARDED_BY(mu_) = false;
};

// Process-wide: true from process start; set again after GetVerDll has been
// called. Nothing clears it; the poll loop runs while it is set.
std::atomic<bool>& deviceLibraryAccessed();

// The device library's file name on this platform: DllOrvaneCaller.dll on
// Windows, libDllOrvaneCaller.so on POSIX.
std::string deviceLibraryFileName();

// Loads the device library by its file name (from the executable's
// directory first), stores it in `handle`, calls the optional GetVerDll and
// looks up every entry point. nullptr when the library cannot be loaded
// ("Service DLL Access Error : " is logged) or an entry point is missing
// (nothing logged). The result is valid while the library stays loaded; the
// monitor thread is its only user.
std::unique_ptr<DeviceApi> bindDeviceLibrary(platform::LibraryLoader& loader,
                                             DeviceLibraryHandle& handle, DiagnosticLog& log);

}  // namespace callerid
