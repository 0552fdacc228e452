/*
 * Wires the fakes into a monitor run and gives tests short ways to drive and inspect it. The
 * constructor creates an empty log file and seeds the registry before any run reads configuration.
 * startRun keeps the MonitorContext in the fixture beside the run built over it. Tests then call
 * openGate, then connect, then poll events. The summary helpers flatten line entries, handed-over
 * records, history entries and call slots into pipe-separated strings for case tables.
 */
#include "tests/support/MonitorFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "platform/Files.h"

namespace callerid {

std::string SequentialGuids::nth(int n) {
  char buf[40];
  // n is zero-padded to twelve digits, so nth(1) ends in 000000000001.
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

std::string SequentialGuids::newGuid() {
  platform::MutexLock lock(mu_);
  // The lock keeps ids unique and increasing when several threads draw them.
  return nth(next_++);
}

platform::LocaleFormats fixedTestFormats() {
  platform::LocaleFormats f;
  f.shortDate = "dd/MM/yyyy";
  f.longTime = "HH:mm:ss";
  return f;
}

MonitorFixture::MonitorFixture() : logPath_(dir.file("CallerIDLog.txt")) {
  // Creates or empties the log file before the log opens it, so each fixture starts with no lines.
  std::ofstream(logPath_, std::ios::binary).flush();
  log.open(logPath_);
  registry.setText("CallLogBaseURL", kCallLogUrl);
  registry.setText("CallLogResource", "events/new");
  registry.setDword("CallLogTimeout", 7);
  state.ServerPort = 13647;
  state.StatusText.set("initializing.");
}

MonitorFixture::~MonitorFixture() = default;

MonitorContext MonitorFixture::context() {
  // The device factory makes a new adapter on every call; it captures this, so the fixture must
  // outlive any context made here.
  return MonitorContext{state,  models, log,     config,   clock,
                        locale, guids,  network, launcher, [this] { return device.api(); }};
}

void MonitorFixture::startRun() {
  context_ = std::make_unique<MonitorContext>(context());
  run_ = std::make_unique<MonitorRun>(*context_);
  // A failed start-up fails the test and returns from startRun early, leaving run_ in place.
  ASSERT_TRUE(run_->startUp());
}

void MonitorFixture::openGate() {
  while (run_->pollCounter() < MonitorRun::kGatePolls) run_->pollOnce();
}

void MonitorFixture::poll(uint8_t code, short line, std::string text) {
  device.push(code, line, std::move(text));
  run_->pollOnce();
}

void MonitorFixture::connect(FakeDevice::ConnectAnswers answers) {
  device.setConnectAnswers(std::move(answers));
  poll(9);
}

void MonitorFixture::startConnected(FakeDevice::ConnectAnswers answers) {
  startRun();
  openGate();
  connect(std::move(answers));
  // Drops the records and log lines from start-up and connect, so assertions see only what the
  // test itself causes.
  launcher.clear();
  clearLog();
}

json::Object MonitorFixture::line(int n) const {
  const json::Value* v = models.CallerIdModel.find("Line" + std::to_string(n));
  // ADD_FAILURE does not stop the test; an empty object lets the caller go on.
  if (!v || !v->isObject()) {
    ADD_FAILURE() << "no entry Line" << n;
    return {};
  }
  return v->asObject();
}

json::Object MonitorFixture::history(const std::string& id) const {
  const json::Value* v = models.CallHistoryModel.find(id);
  if (!v || !v->isObject()) {
    ADD_FAILURE() << "no history entry " << id;
    return {};
  }
  return v->asObject();
}

std::vector<json::Object> MonitorFixture::records() const {
  std::vector<json::Object> out;
  for (const std::string& text : launcher.records()) {
    // Every launched record must be a JSON object; parse or asObject otherwise decides what
    // happens.
    out.push_back(json::parse(text).asObject());
  }
  return out;
}

std::vector<std::string> MonitorFixture::logLines() const {
  std::vector<std::string> lines;
  const std::string text = platform::readWholeFile(logPath_).value_or("");
  size_t pos = 0;
  // Splits on CR LF: "a\r\nb\r\n" gives "a" and "b", since pos then lands exactly on the end and
  // no empty last line is added.
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  if (logSkip_ >= lines.size()) return {};
  return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(logSkip_),
                                  lines.end());
}

void MonitorFixture::clearLog() {
  logSkip_ = 0;
  // Resets the skip first so logLines counts every line, then skips all of them.
  logSkip_ = logLines().size();
}

namespace {

std::string text(const json::Object& o, const char* key) {
  const json::Value* v = o.find(key);
  if (!v) return "<missing>";
  // Non-string values appear as their JSON text, for instance a number 3 as "3"; an absent key
  // shows as "<missing>".
  return v->isString() ? v->asString() : json::write(*v);
}

std::string pair(const json::Object& o, const char* date, const char* time) {
  const std::string d = text(o, date);
  const std::string t = text(o, time);
  // Only when both parts are empty is the pair empty; one empty part still gives "d " or " t".
  return d.empty() && t.empty() ? std::string() : d + " " + t;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    // Empty fields are kept: "a||b" splits into "a", "" and "b", and a separator at the end gives
    // a trailing empty field.
    parts.push_back(s.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

std::string MonitorFixture::lineSummary(int n) const {
  const json::Object o = line(n);
  if (o.empty()) return "{}";
  return text(o, "Code") + "|" + text(o, "Status") + "|" + text(o, "ID") + "|" + text(o, "Number") +
         "|" + text(o, "Date") + "|" + text(o, "Sent");
}

std::vector<std::string> MonitorFixture::recordSummaries() const {
  std::vector<std::string> out;
  for (const json::Object& r : records()) {
    out.push_back(text(r, "Code") + "|" + text(r, "Status") + "|" + text(r, "Type") + "|" +
                  text(r, "ID") + "|" + text(r, "Line") + "|" + text(r, "Number") + "|" +
                  pair(r, "StartDate", "StartTime") + "|" + pair(r, "EndDate", "EndTime"));
  }
  return out;
}

std::vector<std::string> MonitorFixture::historySummaries() const {
  std::vector<std::string> out;
  for (const auto& [id, value] : models.CallHistoryModel.entries()) {
    const json::Object& h = value.asObject();
    out.push_back(id + "|" + text(h, "Line") + "|" + text(h, "Number") + "|" +
                  pair(h, "StartDate", "StartTime") + "|" + pair(h, "EndDate", "EndTime") + "|" +
                  text(h, "Type"));
  }
  return out;
}

std::string MonitorFixture::slotSummary(int n) const {
  // Slots are numbered from 1; at() throws for a number outside the slots.
  const TCallHistory& s = models.callSlots.at(static_cast<size_t>(n - 1));
  return std::to_string(s.Line) + "|" + s.ID + "|" + s.Number + "|" + recordDate(s.Date) + " " +
         recordTime(s.Date);
}

void MonitorFixture::setLine(int n, const std::string& summary) {
  const std::vector<std::string> f = split(summary, '|');
  // On a wrong field count the test fails and the line is left unchanged.
  ASSERT_EQ(f.size(), 6u) << summary;
  models.CallerIdModel.replace("Line" + std::to_string(n),
                               lineEntry(std::stoi(f[0]), f[1], f[2], f[3], f[4], std::stoi(f[5])));
}

std::string MonitorFixture::nowText() { return locale.dateTimeText(clock.localNow()); }

}  // namespace callerid
