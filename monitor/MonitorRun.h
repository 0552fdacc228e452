#pragma once
// One run of the device monitor: its start-up, its poll cycle and the
// handlers of the device's events, kept apart from the thread so that they
// can be driven step by step.
//
// Thread rules: a MonitorRun lives on the monitor thread and is used only
// there; it is the only writer of the models, the call slots, the line
// count and the published texts while it lives.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/Json.h"
#include "monitor/DeviceApi.h"
#include "monitor/EventRecord.h"
#include "monitor/Models.h"
#include "platform/Clock.h"
#include "platform/Guid.h"
#include "platform/Locale.h"
#include "platform/NetworkInfo.h"
#include "service/core/Configuration.h"
#include "service/core/DiagnosticLog.h"
#include "service/core/SharedState.h"
#include "service/core/WorkerLauncher.h"

namespace callerid {

// Everything a monitor run works with; the host owns all of it.
struct MonitorContext {
  SharedState& state;
  MonitorModels& models;
  DiagnosticLog& log;
  Configuration& config;
  platform::Clock& clock;
  platform::Locale& locale;
  platform::GuidSource& guids;
  platform::NetworkInfo& network;
  WorkerLauncher& launcher;
  // Binds the device (the real library, or a test's fake); nullptr when the
  // device cannot be used, which ends the run.
  std::function<std::unique_ptr<DeviceApi>()> bindDevice;
};

class MonitorRun {
 public:
  // Call events act only from this completed poll of a run on, so that
  // whatever the device still had queued from before the start is let pass.
  static constexpr int32_t kGatePolls = 15;

  // `stop` (may be null) cuts the device-connect retry sleeps short.
  MonitorRun(MonitorContext& ctx, const platform::StopSignal* stop = nullptr);
  ~MonitorRun();

  // The start-up steps; false when the device could not be bound (the run
  // ends there). Never throws.
  bool startUp();
  // One poll and what follows from it, without the cycle's sleep. Never
  // throws: each handler has its own guard, and whatever else goes wrong is
  // logged and the run goes on.
  void pollOnce();

  // The handlers. Each calls its entry point first; `gateOpen` false (the
  // first polls of a run) stops it right after the lines it logs before
  // acting. They throw where the device's report cannot be followed (no
  // entry for the line, no history entry for the call); pollOnce() guards them.
  void onAnswer(bool gateOpen);          // code 1
  void onCallerId(bool gateOpen);        // code 2
  void onHookOn(bool gateOpen);          // code 3
  void onHookOff(bool gateOpen);         // code 4
  void onDialNumber(bool gateOpen);      // code 5
  void onRing(bool gateOpen);            // code 6
  void onLineDisconnect(bool gateOpen);  // code 7
  void onMissedCall(bool gateOpen);      // code 8
  void onDeviceConnect();                // code 9
  void onDeviceDisconnect();             // code 10
  // Reads the sink's extension values. A value stored with the wrong type
  // writes one line and leaves all three at their defaults, so a mistake
  // there never costs the device connection its other steps.
  void readSinkExtensions();
  void onLineConnect(bool gateOpen);  // code 20
  // Code 0: reports dials and times out unanswered rings. Never throws.
  void idleScan();

  void publish();

  int32_t pollCounter() const { return pollCounter_; }
  uint8_t eventCode() const { return eventCode_; }
  const std::string& deviceSerial() const { return deviceSerial_; }
  const EventSinkSettings& eventSink() const { return sink_; }
  HistoryEncoding historyEncoding() const { return historyEncoding_; }
  const json::Object& lineTemplate() const { return lineTemplate_; }

  // Caller number text -> the number kept: a text that reads as an unsigned
  // 64-bit integer is written back in decimal (leading zeros go); any other
  // text (wider numbers included) is kept as it is.
  static std::string normaliseCallerNumber(std::string_view text);

 private:
  void dispatch(uint8_t code);
  void guarded(const char* errorMessage, const std::function<void()>& handler);
  void scanLine(int n, const platform::LocalDateTime& now);

  // "Line" n, or a throw when the model has no such entry.
  json::Value& requireLine(int n);
  json::Value* findLine(int n);
  // Removes the entry and appends `entry`; false when there was none.
  bool replaceLine(int n, json::Object entry);
  json::Object idleEntry();
  json::Value yesterdayText();
  // The entry's Date read back with the regional format; nothing when it
  // is not a text or does not parse.
  std::optional<platform::LocalDateTime> lineTime(const json::Object& entry);
  // The call slot of line n, or null for a line number outside 1..8.
  TCallHistory* slot(int n);

  void addHistory(std::string id, json::Object entry);
  void updateHistory(const std::string& id, json::Object entry);
  void saveHistory();
  // Closes the call's open history entry (hook on); throws when there is none.
  void closeHistoryEntry(const std::string& id, int n, const std::string* number,
                         std::string_view type, const platform::LocalDateTime& end);

  // Sends the record (with the run's serial) when the run has a call-log URL.
  void emit(EventRecord record);
  EventRecord callRecord(std::string_view code, std::string_view status, std::string_view type,
                         std::string_view id, int line, std::string_view number,
                         const platform::LocalDateTime& start, const platform::LocalDateTime* end);
  // A device (no line) or line event: no ID, number, end or type.
  EventRecord deviceRecord(std::string_view code, std::string_view status, std::optional<int> line,
                           const platform::LocalDateTime& start);

  json::Object serviceBlock();
  json::Object deviceBlock(int code, std::string_view description, int lineCount,
                           std::string_view serial, std::string_view firmware);

  MonitorContext& ctx_;
  const platform::StopSignal* stop_;
  std::unique_ptr<DeviceApi> device_;
  int32_t pollCounter_ = 0;
  uint8_t eventCode_ = 0;
  std::string deviceSerial_;
  json::Object lineTemplate_;
  HistoryEncoding historyEncoding_ = HistoryEncoding::Ansi;
  EventSinkSettings sink_;
};

// Value of a text field of a model entry: "" when missing or not a text.
std::string entryText(const json::Object& entry, std::string_view key);
// Value of a number field: `fallback` when missing or not an integer.
int64_t entryNumber(const json::Object& entry, std::string_view key, int64_t fallback);

}  // namespace callerid
