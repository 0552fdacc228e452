/*
 * Drives one monitor run. startUp() empties the models, loads the call history file and binds the
 * device. pollOnce() then asks the device for one event code and counts the poll; code 0 goes to
 * idleScan(), and any other code goes through dispatch() to its handler, after which the models
 * are published. Each handler runs inside guarded(), so a throw writes that code's log line and
 * the cycle still ends normally. Line entries sit in CallerIdModel under "Line"+n, calls in
 * CallHistoryModel, and every history change is saved to the file at once.
 */
#include "monitor/MonitorRun.h"

#include <climits>
#include <stdexcept>
#include <utility>

#include "platform/Files.h"
#include "platform/Text.h"

namespace callerid {

using platform::LocalDateTime;

MonitorRun::MonitorRun(MonitorContext& ctx, const platform::StopSignal* stop)
    : ctx_(ctx), stop_(stop) {}

MonitorRun::~MonitorRun() = default;

bool MonitorRun::startUp() {
  try {
    ctx_.log.write("Service TThreadCallerID.Execute : ");
    MonitorModels& m = ctx_.models;
    // Each run starts from empty models and a line count of zero, so nothing from an earlier run
    // is published again.
    m.CallerIdModel = json::Object();
    m.CallHistoryModel = json::Object();
    m.serviceBlock = json::Object();
    m.lineCount = 0;

    std::string address;
    try {
      address = ctx_.network.localIPv4();
    } catch (...) {
      // No address is shown rather than no monitoring.
    }
    ctx_.state.LocalAddress.set(std::move(address));

    // The template's Date is yesterday's midnight, written as a day count since 1899 rather than
    // as regional text.
    const LocalDateTime yesterday = platform::yesterdayMidnight(ctx_.clock.localNow());
    lineTemplate_ = lineEntry(
        line_status::kTemplateCode, line_status::kInaccessibleText, "0", "",
        json::Value(platform::daysSince1899(yesterday.year, yesterday.month, yesterday.day)), 1);

    // An empty path means no history file: loading is skipped here, and saveHistory() returns
    // early on every change.
    const std::string historyPath = ctx_.state.CallHistoryFilePath.get();
    if (!historyPath.empty()) {
      // Temporaries of saves cut short by a killed process are never renamed
      // into place: clear them before this run's first save makes new ones.
      platform::removeStaleTemporaries(historyPath);
      std::optional<LoadedHistory> loaded = loadCallHistoryFile(historyPath);
      if (loaded) {
        m.CallHistoryModel = std::move(loaded->model);
        historyEncoding_ = loaded->encoding;
      } else {
        // A file that is missing or not ours is never written over.
        ctx_.state.CallHistoryFilePath.set("");
      }
    }

    // Every call slot goes back to a default TCallHistory, whatever the loaded history holds.
    m.callSlots.fill(TCallHistory{});

    // With no bind function, or a null device, the state becomes NoLibrary and false ends the run
    // before any poll.
    device_ = ctx_.bindDevice ? ctx_.bindDevice() : nullptr;
    if (!device_) {
      ctx_.state.metrics.setDeviceState(DeviceState::NoLibrary);
      return false;
    }
    ctx_.state.metrics.setDeviceState(DeviceState::Disconnected);

    // With the URL empty, emit() sends nothing until a URL is set again.
    sink_.CallLogBaseURL.clear();
    return true;
  } catch (...) {
    return false;
  }
}

void MonitorRun::pollOnce() {
  try {
    // Reset first, so a throwing GetNewAnswer() leaves code 0: the cycle then scans idle lines
    // instead of dispatching the previous code again.
    eventCode_ = 0;
    try {
      eventCode_ = device_->GetNewAnswer();
      if (eventCode_ != 0) {
        ctx_.log.write("Service NewAnswer OK  Ans = " + std::to_string(eventCode_) + " : ");
      }
      // Saturates: after years of polling the gate must stay open.
      if (pollCounter_ < INT32_MAX) ++pollCounter_;
      // Reached only when GetNewAnswer() returned, so a failed read is neither counted as a poll
      // nor stamped.
      ctx_.state.metrics.pollCompleted(ctx_.clock.monotonicMs());
      if (eventCode_ != 0) ctx_.state.metrics.eventSeen(eventCode_);
    } catch (...) {
      ctx_.log.write("Service NewAnswer Error Line 430 : ");
    }
    // Code 0, whether the device had nothing or the read failed, skips dispatch and publish.
    if (eventCode_ == 0) {
      idleScan();
      return;
    }
    dispatch(eventCode_);
    publish();
  } catch (...) {
    // Nothing that goes wrong in one cycle may end the monitoring for good.
    try {
      ctx_.log.write("Service TThreadCallerID Error : ");
    } catch (...) {
    }
  }
}

void MonitorRun::dispatch(uint8_t code) {
  // pollOnce() counts the poll before dispatching, so with kGatePolls 15 the gate first opens on
  // the 16th completed poll. The device connect and disconnect handlers (codes 9 and 10) ignore
  // the gate.
  const bool open = pollCounter_ > kGatePolls;
  switch (code) {
    case 1: guarded("Service Answer Error Line 694 : ", [&] { onAnswer(open); }); break;
    case 2: guarded("Service GetCallerID Error Line 827 :", [&] { onCallerId(open); }); break;
    case 3: guarded("Service GetHockOn Error Line 729 :", [&] { onHookOn(open); }); break;
    case 4: guarded("Service GetHockOff Error Line 1112 : ", [&] { onHookOff(open); }); break;
    case 5:
      guarded("Service GetDialNumber2 Error Line 1280 : ", [&] { onDialNumber(open); });
      break;
    case 6: guarded("Service GetRing Error Line 1363 : ", [&] { onRing(open); }); break;
    case 7:
      guarded("Service GetLineDisconnect Error Line 1437 : ", [&] { onLineDisconnect(open); });
      break;
    case 8: guarded("Service GetMissedCall Error Line 1537 : ", [&] { onMissedCall(open); }); break;
    case 9: guarded("Service GETCONNECT Error Line 1725 : ", [&] { onDeviceConnect(); }); break;
    case 10:
      guarded("Service GetDeviceDisConnect Error Line 1810 : ", [&] { onDeviceDisconnect(); });
      break;
    case 20:
      guarded("Service GetLineConnect Error Line 1885 : ", [&] { onLineConnect(open); });
      break;
    // Unknown codes run no handler, but pollOnce() still publishes the models afterwards.
    default: break;
  }
}

// The handler's exception stops here, is logged with its own message, and pollOnce() goes on to
// publish.
void MonitorRun::guarded(const char* errorMessage, const std::function<void()>& handler) {
  try {
    handler();
  } catch (...) {
    ctx_.log.write(errorMessage);
  }
}

void MonitorRun::publish() { publishModels(ctx_.models, ctx_.state, ctx_.log); }

// Examples: " 0042\r" trims to "0042" and comes back as "42". "+44" has a non-digit and is kept as
// it is. An empty or blank text comes back as "".
std::string MonitorRun::normaliseCallerNumber(std::string_view text) {
  const std::string_view trimmed = platform::trimControlAndBlank(text);
  if (trimmed.empty()) return std::string(trimmed);
  uint64_t value = 0;
  for (char c : trimmed) {
    if (c < '0' || c > '9') return std::string(trimmed);
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // This checks that value*10+digit stays within UINT64_MAX without computing it first. For
    // 1844674407370955161 followed by 5, the bound is 1844674407370955161, so the value becomes
    // UINT64_MAX. Followed by 6, the bound is 1844674407370955160, so the text is kept.
    if (value > (UINT64_MAX - digit) / 10) return std::string(trimmed);
    value = value * 10 + digit;
  }
  return std::to_string(value);
}

// --- line entries -----------------------------------------------------------

json::Value* MonitorRun::findLine(int n) {
  return ctx_.models.CallerIdModel.find("Line" + std::to_string(n));
}

json::Value& MonitorRun::requireLine(int n) {
  json::Value* v = findLine(n);
  if (!v) throw std::runtime_error("no entry for line " + std::to_string(n));
  return *v;
}

// A missing key changes nothing. Otherwise the new entry goes in through append() under the same
// key.
bool MonitorRun::replaceLine(int n, json::Object entry) {
  std::string key = "Line" + std::to_string(n);
  if (!ctx_.models.CallerIdModel.remove(key)) return false;
  ctx_.models.CallerIdModel.append(std::move(key), std::move(entry));
  return true;
}

json::Value MonitorRun::yesterdayText() {
  return ctx_.locale.dateTimeText(platform::yesterdayMidnight(ctx_.clock.localNow()));
}

json::Object MonitorRun::idleEntry() {
  return lineEntry(line_status::kIdle, line_status::kIdleText, "0", "", yesterdayText(), 1);
}

std::optional<LocalDateTime> MonitorRun::lineTime(const json::Object& entry) {
  const json::Value* date = entry.find("Date");
  if (!date || !date->isString()) return std::nullopt;
  return ctx_.locale.parseDateTime(date->asString());
}

// Line numbers are 1-based: line n uses callSlots[n-1].
TCallHistory* MonitorRun::slot(int n) {
  if (n < 1 || n > static_cast<int>(ctx_.models.callSlots.size())) return nullptr;
  return &ctx_.models.callSlots[static_cast<size_t>(n - 1)];
}

std::string entryText(const json::Object& entry, std::string_view key) {
  const json::Value* v = entry.find(key);
  return v && v->isString() ? v->asString() : std::string();
}

int64_t entryNumber(const json::Object& entry, std::string_view key, int64_t fallback) {
  const json::Value* v = entry.find(key);
  // A present value of another type also gives the fallback.
  return v && v->isInteger() ? v->asInteger() : fallback;
}

// --- call history -------------------------------------------------------------

void MonitorRun::addHistory(std::string id, json::Object entry) {
  // Each insert or update is followed by a save of the whole model.
  insertCallRecord(ctx_.models.CallHistoryModel, std::move(id), std::move(entry));
  saveHistory();
}

void MonitorRun::updateHistory(const std::string& id, json::Object entry) {
  updateCallRecord(ctx_.models.CallHistoryModel, id, std::move(entry));
  saveHistory();
}

void MonitorRun::saveHistory() {
  const std::string path = ctx_.state.CallHistoryFilePath.get();
  if (path.empty()) return;
  // The model in memory is already changed; a failed save keeps the old
  // file whole and the next change saves everything again.
  if (!saveCallHistoryFile(path, ctx_.models.CallHistoryModel, historyEncoding_)) {
    ctx_.log.write("Service CallHistory Save Error : ");
  }
}

void MonitorRun::closeHistoryEntry(const std::string& id, int n, const std::string* number,
                                   std::string_view type, const LocalDateTime& end) {
  const json::Value* old = ctx_.models.CallHistoryModel.find(id);
  if (!old) throw std::runtime_error("no call history entry for " + id);
  // An entry that is not an object, or is empty, is left alone and nothing is saved.
  if (!old->isObject() || old->asObject().empty()) return;
  const json::Object& o = old->asObject();
  // A null number keeps the number already recorded. The start fields are copied from the open
  // entry, and the end comes from `end`.
  json::Object closed =
      historyEntry(n, number ? *number : entryText(o, "Number"), entryText(o, "StartDate"),
                   entryText(o, "StartTime"), recordDate(end), recordTime(end), type);
  updateHistory(id, std::move(closed));
}

// --- records --------------------------------------------------------------------

void MonitorRun::emit(EventRecord record) {
  if (sink_.CallLogBaseURL.empty()) return;
  // The serial is stamped here, so the callers that build records never set it.
  record.Serial = deviceSerial_;
  ctx_.launcher.startEventSender(eventRecordText(record), sink_);
}

EventRecord MonitorRun::callRecord(std::string_view code, std::string_view status,
                                   std::string_view type, std::string_view id, int line,
                                   std::string_view number, const LocalDateTime& start,
                                   const LocalDateTime* end) {
  EventRecord r;
  r.ID = id;
  r.Line = std::to_string(line);
  r.Number = number;
  r.StartDate = recordDate(start);
  r.StartTime = recordTime(start);
  // With no end, EndDate and EndTime keep the record's defaults.
  if (end) {
    r.EndDate = recordDate(*end);
    r.EndTime = recordTime(*end);
  }
  r.Code = code;
  r.Status = status;
  r.Type = type;
  return r;
}

EventRecord MonitorRun::deviceRecord(std::string_view code, std::string_view status,
                                     std::optional<int> line, const LocalDateTime& start) {
  EventRecord r;
  // Line is filled in only when given. ID, Number, end fields and Type keep their defaults.
  if (line) r.Line = std::to_string(*line);
  r.StartDate = recordDate(start);
  r.StartTime = recordTime(start);
  r.Code = code;
  r.Status = status;
  return r;
}

}  // namespace callerid
