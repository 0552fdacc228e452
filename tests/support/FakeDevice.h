#pragma once
// A scripted caller-ID box for the monitor's tests. Events queued with
// push() come out of GetNewAnswer one per poll (0 when none is queued); the
// entry point that follows reads the line and text of the event just
// polled. Any entry point can be made to throw. Thread-safe, so a test can
// feed a running monitor thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "monitor/DeviceApi.h"
#include "platform/Mutex.h"

namespace callerid {

class FakeDevice {
 public:
  struct Event {
    uint8_t code = 0;
    short line = 0;
    std::string text;
  };
  // What the device-connect entry points answer. Get_Line_NO and
  // GetLineStatus answer one text per call, the last one repeating.
  struct ConnectAnswers {
    short lineCount = 8;
    std::string firmware = "FW 2.1";
    std::vector<std::string> lineNo{"008"};
    std::string serial = "SN-4711";
    std::vector<std::string> lineStatus{"33333333"};
  };

  void push(uint8_t code, short line = 0, std::string text = {});
  void setConnectAnswers(ConnectAnswers answers);
  // The named entry point throws from now on (until clearFailures()).
  void failOn(const std::string& entryPoint);
  void clearFailures();
  // Runs at the start of every poll, on the polling thread, outside the
  // device's lock (so it may look at the host's state or wait for it).
  void onPoll(std::function<void()> hook);

  // Names of the entry points called, in order (GetNewAnswer only when it
  // returned an event).
  std::vector<std::string> calls() const;
  size_t pendingEvents() const;
  size_t polls() const;

  // A DeviceApi that forwards to this device; the device must outlive it.
  std::unique_ptr<DeviceApi> api();

 private:
  class Api;
  void enter(const char* entryPoint) REQUIRES(mu_);
  std::string nextText(std::vector<std::string>& texts, size_t& calls);

  mutable platform::Mutex mu_;
  std::vector<Event> queue_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;
  Event current_ GUARDED_BY(mu_);
  ConnectAnswers answers_ GUARDED_BY(mu_);
  size_t lineNoCalls_ GUARDED_BY(mu_) = 0;
  size_t lineStatusCalls_ GUARDED_BY(mu_) = 0;
  std::set<std::string> failing_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  size_t polls_ GUARDED_BY(mu_) = 0;
  std::function<void()> pollHook_ GUARDED_BY(mu_);
};

}  // namespace callerid
