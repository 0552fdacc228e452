#pragma once
// Everything a monitor run needs, faked: a clock that moves only when told
// (starting 5 March 2026, 10:00:00), a fixed 24-hour locale (dd/MM/yyyy,
// HH:mm:ss), an in-memory registry with a call-log URL set, numbered call
// IDs, a scripted device, a recording launcher and a diagnostic log in a
// temporary directory that the tests read back.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "json/Json.h"
#include "monitor/Models.h"
#include "monitor/MonitorRun.h"
#include "platform/Clock.h"
#include "platform/Guid.h"
#include "platform/Locale.h"
#include "platform/Mutex.h"
#include "platform/NetworkInfo.h"
#include "platform/Registry.h"
#include "platform/testing/FakeClock.h"
#include "platform/testing/MemoryRegistry.h"
#include "service/core/Configuration.h"
#include "service/core/DiagnosticLog.h"
#include "service/core/SharedState.h"
#include "tests/support/FakeDevice.h"
#include "tests/support/RecordingLauncher.h"
#include "tests/support/TempDir.h"

namespace callerid {

// Call IDs 00000000-0000-4000-8000-000000000001, ...0002, ...
class SequentialGuids : public platform::GuidSource {
 public:
  std::string newGuid() override;
  static std::string nth(int n);

 private:
  platform::Mutex mu_;
  int next_ GUARDED_BY(mu_) = 1;
};

class FixedNetworkInfo : public platform::NetworkInfo {
 public:
  explicit FixedNetworkInfo(std::string address) : address_(std::move(address)) {}
  std::string localIPv4() override { return address_; }

 private:
  std::string address_;
};

platform::LocaleFormats fixedTestFormats();

class MonitorFixture {
 public:
  static constexpr const char* kCallLogUrl = "http://127.0.0.1:18080/calllog/";
  static constexpr const char* kAddress = "127.0.0.10";

  MonitorFixture();
  ~MonitorFixture();

  MonitorContext context();

  // Creates the run and runs its start-up; the run must bind the fake device.
  void startRun();
  MonitorRun& run() { return *run_; }
  // Quiet polls until call events are acted upon.
  void openGate();
  // Queues one event and polls it.
  void poll(uint8_t code, short line = 0, std::string text = {});
  // A device connect with these answers (default: 8 idle lines).
  void connect(FakeDevice::ConnectAnswers answers = {});
  // startRun(), openGate(), connect(), then forgets the records and log so far.
  void startConnected(FakeDevice::ConnectAnswers answers = {});

  // The line entry "Line" n (fails the test when there is none).
  json::Object line(int n) const;
  json::Object history(const std::string& id) const;
  // The records handed over, parsed.
  std::vector<json::Object> records() const;
  // Log lines written so far (CR LF removed); clearLog() forgets them.
  std::vector<std::string> logLines() const;
  void clearLog();
  // Compact views for tables of cases:
  //   line    "Code|Status|ID|Number|Date|Sent"
  //   record  "Code|Status|Type|ID|Line|Number|StartDate StartTime|EndDate EndTime"
  //   history "ID|Line|Number|StartDate StartTime|EndDate EndTime|Type"
  //   slot    "Line|ID|Number|dd/MM/yyyy HH:mm:ss"
  // (an empty date and time pair is shown as nothing).
  std::string lineSummary(int n) const;
  std::vector<std::string> recordSummaries() const;
  std::vector<std::string> historySummaries() const;
  std::string slotSummary(int n) const;
  // Puts line n into a state directly: "Code|Status|ID|Number|Date|Sent".
  void setLine(int n, const std::string& summary);

  // Seconds on the fake clock.
  void advance(int64_t seconds) { clock.advanceMs(seconds * 1000); }
  // "dd/MM/yyyy HH:mm:ss" text of the fake clock now.
  std::string nowText();
  std::string historyPath() const { return dir.file("history.json"); }

  testing::TempDir dir;
  platform::FakeClock clock{platform::LocalDateTime{2026, 3, 5, 10, 0, 0, 0}};
  platform::Locale locale{fixedTestFormats()};
  DiagnosticLog log{clock, locale};
  platform::MemoryRegistry registry;
  Configuration config{registry, log, locale};
  SequentialGuids guids;
  FixedNetworkInfo network{kAddress};
  SharedState state;
  MonitorModels models;
  RecordingLauncher launcher;
  FakeDevice device;

 private:
  std::string logPath_;
  std::unique_ptr<MonitorContext> context_;
  std::unique_ptr<MonitorRun> run_;
  size_t logSkip_ = 0;
};

}  // namespace callerid
