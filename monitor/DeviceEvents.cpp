// Device connect and disconnect, which rebuild CallerIdModel whole, and
// line connect and disconnect, which change one line.

#include <stdexcept>
#include <string>

#include "monitor/MonitorRun.h"
#include "platform/Text.h"

namespace callerid {

using platform::LocalDateTime;
namespace ls = line_status;

namespace {

// Get_Line_NO is asked at most six times in all (one call and five retries), and GetLineStatus at
// most four; the pause comes before each retry.
constexpr int kRetryPauseMs = 70;
constexpr int kLineNoRetries = 5;
constexpr int kLineStatusRetries = 3;
// Lines the model always shows, reported or not.
constexpr int kShownLines = 8;

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), which gives characters
// rather than bytes: "12" gives 2, and a two-byte letter followed by "3" also gives 2.
size_t characterCount(std::string_view utf8) {
  size_t n = 0;
  for (char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A line code and the status text put into a line entry. It is indexed by the status digit, so the
// order of kStatusDigits must follow the digit values 0 to 4.
struct StatusDigit {
  int code;
  const char* status;
};
// Status digits 0 to 4; 5 to 9 give an entry without keys.
constexpr StatusDigit kStatusDigits[] = {
    {ls::kInaccessible, ls::kInaccessibleText},
    {ls::kHangUp, ls::kHangUpText},
    {ls::kDisconnect, ls::kDisconnectText},
    {ls::kIdle, ls::kIdleText},
    {ls::kDial, ls::kIdleText},
};

}  // namespace

// IP and port are read from the shared state at each call, so every rebuild of CallerIdModel
// carries their current values.
json::Object MonitorRun::serviceBlock() {
  json::Object block;
  block.append("Code", 1);
  block.append("Description", "OK");
  block.append("Version", 1);
  block.append("IP", ctx_.state.LocalAddress.get());
  block.append("Port", static_cast<int64_t>(ctx_.state.ServerPort.load()));
  return block;
}

// Index is always 0 and Model is a single blank; only the first five fields vary between the
// connect and disconnect blocks.
json::Object MonitorRun::deviceBlock(int code, std::string_view description, int lineCount,
                                     std::string_view serial, std::string_view firmware) {
  json::Object block;
  block.append("Code", code);
  block.append("Description", description);
  block.append("LineCount", lineCount);
  block.append("Serial", serial);
  block.append("Firmware", firmware);
  block.append("Index", 0);
  block.append("Model", " ");
  return block;
}

// The count from GetDeviceConnect is only provisional: the text from Get_Line_NO overwrites it.
// The model is rebuilt only after both the line count and the status text are known, so the throw
// at the count check leaves the previous CallerIdModel untouched.
void MonitorRun::onDeviceConnect() {
  MonitorModels& m = ctx_.models;
  m.lineCount = device_->GetDeviceConnect();
  ctx_.state.metrics.setDeviceState(DeviceState::Connected);
  ctx_.log.write("Service GetDeviceConnect OK : ");
  const std::string firmware = device_->GetFirmware_Ver();
  ctx_.log.write("Service GetFirmware_Ver OK : ");
  std::string lineNo = device_->Get_Line_NO();
  deviceSerial_ = device_->GetVerDevice();
  ctx_.log.write("Service GetVerDevice OK : ");

  // The box may need a moment after connecting before it knows its lines.
  for (int i = 0; i < kLineNoRetries && characterCount(lineNo) < 3; ++i) {
    ctx_.log.write("Service Get_Line_NO Error " + lineNo + " : ");
    ctx_.clock.sleepMs(kRetryPauseMs, stop_);
    lineNo = device_->Get_Line_NO();
  }
  // After trimming, "-1" means the box did not say, and all eight lines are assumed.
  if (platform::trimControlAndBlank(lineNo) == "-1") {
    m.lineCount = 8;
  } else {
    if (lineNo.empty() || !isDigit(lineNo.back())) {
      throw std::runtime_error("line count text without a final digit: " + lineNo);
    }
    // Only the final character counts: "004" gives 4, and "12" gives 2, so the count is always 0
    // to 9.
    m.lineCount = static_cast<int16_t>(lineNo.back() - '0');
  }
  ctx_.log.write("Service Get_Line_NO OK " + lineNo + " : ");

  std::string status = device_->GetLineStatus();
  // "Not Found" and an empty text are both treated as not ready yet.
  for (int i = 0; i < kLineStatusRetries && (status == "Not Found" || status.empty()); ++i) {
    ctx_.log.write("Service GetLineStatus Error : " + status + " : ");
    ctx_.clock.sleepMs(kRetryPauseMs, stop_);
    status = device_->GetLineStatus();
  }
  ctx_.log.write("Service GetLineStatus OK :");

  // Rebuilt in a fixed order: Service, Device, Line1..LineN from the status digits, then template
  // entries up to Line8. With more than eight lines no templates are added.
  m.CallerIdModel = json::Object();
  m.serviceBlock = serviceBlock();
  m.CallerIdModel.append("Service", m.serviceBlock);
  m.CallerIdModel.append("Device",
                         deviceBlock(1, "Connected", m.lineCount, deviceSerial_, firmware));
  for (int n = 1; n <= m.lineCount; ++n) {
    const size_t pos = static_cast<size_t>(n - 1);
    // Line n reads character n-1 of the status text. With a count of 4, the text "3301" gives
    // Idle, Idle, Inaccessible and Hang Up.
    if (pos >= status.size() || !isDigit(status[pos])) {
      throw std::runtime_error("no status digit for line " + std::to_string(n));
    }
    const int digit = status[pos] - '0';
    json::Object entry;
    // Digits 5 to 9 leave the entry as an empty object and log nothing.
    if (digit <= 4) {
      const StatusDigit& d = kStatusDigits[digit];
      entry = lineEntry(d.code, d.status, "0", "", yesterdayText(), 1);
      ctx_.log.writePlain("Service GetLineStatus Line" + std::to_string(n) +
                          ", Value = " + status[pos]);
    }
    m.CallerIdModel.append("Line" + std::to_string(n), std::move(entry));
  }
  for (int n = m.lineCount + 1; n <= kShownLines; ++n) {
    m.CallerIdModel.append("Line" + std::to_string(n), lineTemplate_);
  }

  // The call-log sink settings are read from the configuration at every device connect, so a
  // changed configuration takes effect at the next connect.
  sink_.CallLogBaseURL = ctx_.config.CallLogBaseURL();
  sink_.CallLogResource = ctx_.config.CallLogResource();
  sink_.CallLogTimeout = ctx_.config.CallLogTimeout();
  readSinkExtensions();
  const std::string statusUrl = ctx_.config.StatusBaseURL();
  // Each reporter is started only when its base URL is configured; the device serial read above is
  // passed to both.
  if (!statusUrl.empty()) ctx_.launcher.startStatusReporter(statusUrl, deviceSerial_);
  const std::string historyUrl = ctx_.config.CallHistoryBaseURL();
  if (!historyUrl.empty()) ctx_.launcher.startCallHistoryUploader(historyUrl, deviceSerial_);

  emit(deviceRecord("13", "DeviceConnect", std::nullopt, ctx_.clock.localNow()));
}

// The three extension settings stand or fall together: if any read throws, all three go back to
// their defaults, even those already assigned, and the error is logged.
void MonitorRun::readSinkExtensions() {
  const EventSinkSettings defaults;
  try {
    sink_.CallLogDelivery = ctx_.config.CallLogDelivery();
    sink_.CallLogOutboxLimit = ctx_.config.CallLogOutboxLimit();
    sink_.CallLogSigningKey = ctx_.config.CallLogSigningKey();
  } catch (const std::exception& e) {
    sink_.CallLogDelivery = defaults.CallLogDelivery;
    sink_.CallLogOutboxLimit = defaults.CallLogOutboxLimit;
    sink_.CallLogSigningKey = defaults.CallLogSigningKey;
    ctx_.log.write(std::string("Service CallLog Extension Settings Error ") + e.what() + " : ");
  }
}

// The library's disconnect call runs first. The model is then rebuilt with a Device code of 0 and
// eight template lines; lineCount itself is left as it was.
void MonitorRun::onDeviceDisconnect() {
  device_->GetDeviceDisConnect();
  ctx_.state.metrics.setDeviceState(DeviceState::Disconnected);
  ctx_.log.write("Service GetDeviceDisConnect OK :");
  MonitorModels& m = ctx_.models;
  m.CallerIdModel = json::Object();
  m.serviceBlock = serviceBlock();
  m.CallerIdModel.append("Service", m.serviceBlock);
  m.CallerIdModel.append("Device", deviceBlock(0, "DisConnected", 0, "", ""));
  for (int n = 1; n <= kShownLines; ++n) {
    m.CallerIdModel.append("Line" + std::to_string(n), lineTemplate_);
  }
  emit(deviceRecord("14", "DeviceDisConnect", std::nullopt, ctx_.clock.localNow()));
}

// The device is asked for the line before the gate check. With the gate closed nothing else
// changes and no record is emitted.
void MonitorRun::onLineDisconnect(bool gateOpen) {
  const int n = device_->GetLineDisconnect();
  ctx_.log.write("Service GetLineDisconnect OK :");
  if (!gateOpen) return;
  // Only a line already in the model is replaced, but the record is emitted either way.
  if (findLine(n)) {
    replaceLine(n, lineEntry(ls::kDisconnect, ls::kDisconnectText, "0", "", yesterdayText(), 1));
  }
  emit(deviceRecord("2", "LineDisconnect", n, ctx_.clock.localNow()));
}

void MonitorRun::onLineConnect(bool gateOpen) {
  const int n = device_->GetLineDisconnect();
  ctx_.log.write("Service GetLineConnect OK :");
  if (!gateOpen) return;
  // Built by hand rather than with lineEntry, so here Sent comes before Date in the entry's key
  // order.
  if (findLine(n)) {
    json::Object entry;
    entry.append("Code", ls::kIdle);
    entry.append("Status", ls::kIdleText);
    entry.append("ID", "0");
    entry.append("Number", "");
    entry.append("Sent", 1);
    entry.append("Date", yesterdayText());
    replaceLine(n, std::move(entry));
  }
  emit(deviceRecord("15", "LineConnect", n, ctx_.clock.localNow()));
}

}  // namespace callerid
