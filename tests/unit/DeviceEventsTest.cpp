// Device connect and disconnect, line connect and disconnect.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/MonitorFixture.h"

namespace callerid {
namespace {

using Lines = std::vector<std::string>;

// Opens every status model below and is compared byte for byte. The JSON writer escapes "/" as
// "\/", as the dates in kIdleEntry show.
const std::string kServiceBlock =
    "\"Service\":{\"Code\":1,\"Description\":\"OK\",\"Version\":1,\"IP\":\"127.0.0.10\","
    "\"Port\":13647}";
const std::string kIdleEntry =
    "{\"Code\":3,\"Status\":\"Idle\",\"ID\":\"0\",\"Number\":\"\",\"Date\":\"04\\/03\\/2026\","
    "\"Sent\":1}";
// Yesterday (4 March 2026) as a day count since 30 December 1899.
const std::string kTemplateEntry =
    "{\"Code\":-1,\"Status\":\"Inaccessible\",\"ID\":\"0\",\"Number\":\"\",\"Date\":46085,"
    "\"Sent\":1}";

// Serial and firmware are the values the fake device answers unless a test changes them. Model is
// a single space.
std::string connectedDevice(int lineCount) {
  return "\"Device\":{\"Code\":1,\"Description\":\"Connected\",\"LineCount\":" +
         std::to_string(lineCount) +
         ",\"Serial\":\"SN-4711\",\"Firmware\":\"FW 2.1\",\"Index\":0,\"Model\":\" \"}";
}

// SetUp runs startRun, openGate and clearLog in that order, then records every clock sleep. This
// lets retry delays be counted without real waiting.
class DeviceEventsTest : public ::testing::Test, public MonitorFixture {
 protected:
  void SetUp() override {
    startRun();
    openGate();
    clearLog();
    clock.onSleep([this](int64_t ms) { sleeps.push_back(ms); });
  }
  // Matches a whole line exactly, not a substring.
  bool logged(const std::string& line) {
    const Lines lines = logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<int64_t> sleeps;
};

// A clean connect, announced by answer 9, fills the status model with the service block, the
// device block and eight idle lines. It writes the device-query lines, one line per line status,
// then the three base-URL reader lines in that order. It then sends one DeviceConnect record (code
// 13) and starts one sink and one uploader of each kind with the device serial.
TEST_F(DeviceEventsTest, ConnectBuildsTheModelReadsTheSettingsAndReports) {
  registry.setText("StatusBaseURL", "http://127.0.0.1:18081/status");
  registry.setText("CallHistoryBaseURL", "http://127.0.0.1:18082/history");
  connect();

  std::string expected = "{" + kServiceBlock + "," + connectedDevice(8);
  for (int n = 1; n <= 8; ++n) expected += ",\"Line" + std::to_string(n) + "\":" + kIdleEntry;
  expected += "}";
  EXPECT_EQ(state.StatusText.get(), expected);
  EXPECT_EQ(state.CallHistoryText.get(), "{}");
  EXPECT_EQ(models.lineCount, 8);
  EXPECT_EQ(run().deviceSerial(), "SN-4711");

  Lines expectedLog = {
      "Service NewAnswer OK  Ans = 9 : 10:00:00", "Service GetDeviceConnect OK : 10:00:00",
      "Service GetFirmware_Ver OK : 10:00:00",    "Service GetVerDevice OK : 10:00:00",
      "Service Get_Line_NO OK 008 : 10:00:00",    "Service GetLineStatus OK :10:00:00"};
  for (int n = 1; n <= 8; ++n) {
    expectedLog.push_back("Service GetLineStatus Line" + std::to_string(n) + ", Value = 3");
  }
  expectedLog.push_back("Service CallLogBaseURL OK :10:00:00");
  expectedLog.push_back("Service StatusBaseURL OK :10:00:00");
  expectedLog.push_back("Service CallerHistoryBaseURL OK :10:00:00");
  EXPECT_EQ(logLines(), expectedLog);

  EXPECT_EQ(launcher.records(),
            Lines{"{\"ID\" : \"\", \"Serial\" : \"SN-4711\", \"Line\" : \"\", \"Number\" : \"\", "
                  "\"StartDate\" : \"05/03/2026\" , \"StartTime\" : \"10:00:00\", \"EndDate\" : "
                  "\"\", \"EndTime\" : \"\", \"Code\" : \"13\", \"Status\" : \"DeviceConnect\", "
                  "\"Type\" : \"\"}"});
  // The resource arrives upper-cased by the locale, because CallLogResource is one of the trimmed,
  // upper-cased readers.
  const EventSinkSettings sink = launcher.sinks().at(0);
  EXPECT_EQ(sink.CallLogBaseURL, kCallLogUrl);
  EXPECT_EQ(sink.CallLogResource, "EVENTS/NEW");
  EXPECT_EQ(sink.CallLogTimeout, 7);
  ASSERT_EQ(launcher.statusReporters().size(), 1u);
  EXPECT_EQ(launcher.statusReporters()[0].baseUrl, "http://127.0.0.1:18081/status");
  EXPECT_EQ(launcher.statusReporters()[0].serial, "SN-4711");
  ASSERT_EQ(launcher.historyUploaders().size(), 1u);
  EXPECT_EQ(launcher.historyUploaders()[0].baseUrl, "http://127.0.0.1:18082/history");
  EXPECT_EQ(launcher.historyUploaders()[0].serial, "SN-4711");
  // No retry delay happens when every answer is usable.
  EXPECT_TRUE(sleeps.empty());
}

// The answer "-1" is retried five times, each with a 70 ms sleep and an Error line. The sixth
// answer is taken ("OK -1") and gives eight lines, so the device is asked six times in all.
TEST_F(DeviceEventsTest, LineCountMinusOneIsRetriedFiveTimesThenGivesEightLines) {
  FakeDevice::ConnectAnswers a;
  a.lineNo = {"-1"};
  connect(a);
  EXPECT_EQ(models.lineCount, 8);
  EXPECT_EQ(sleeps, std::vector<int64_t>(5, 70));
  const Lines lines = logLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Service Get_Line_NO Error -1 : 10:00:00"), 5);
  EXPECT_TRUE(logged("Service Get_Line_NO OK -1 : 10:00:00"));
  for (int n = 1; n <= 8; ++n) EXPECT_EQ(lineSummary(n), "3|Idle|0||04/03/2026|1");
  const Lines calls = device.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Get_Line_NO"), 6);
}

TEST_F(DeviceEventsTest, StatusDigitsGiveTheLinesAndTheTemplateFillsUpToEight) {
  FakeDevice::ConnectAnswers a;
  a.lineNo = {"4", "V:4"};  // too short once, then usable
  a.lineStatus = {"3310"};
  connect(a);
  EXPECT_EQ(models.lineCount, 4);
  EXPECT_EQ(sleeps, std::vector<int64_t>{70});
  std::string expected = "{" + kServiceBlock + "," + connectedDevice(4) +
                         ",\"Line1\":" + kIdleEntry + ",\"Line2\":" + kIdleEntry +
                         ",\"Line3\":{\"Code\":1,\"Status\":\"Hang Up\",\"ID\":\"0\",\"Number\":"
                         "\"\",\"Date\":\"04\\/03\\/2026\",\"Sent\":1}"
                         ",\"Line4\":{\"Code\":0,\"Status\":\"Inaccessible\",\"ID\":\"0\","
                         "\"Number\":\"\",\"Date\":\"04\\/03\\/2026\",\"Sent\":1}";
  for (int n = 5; n <= 8; ++n) expected += ",\"Line" + std::to_string(n) + "\":" + kTemplateEntry;
  EXPECT_EQ(state.StatusText.get(), expected + "}");
  EXPECT_TRUE(logged("Service Get_Line_NO Error 4 : 10:00:00"));
  EXPECT_TRUE(logged("Service GetLineStatus Line4, Value = 0"));
}

TEST_F(DeviceEventsTest, EachStatusDigit) {
  FakeDevice::ConnectAnswers a;
  a.lineNo = {"009"};
  a.lineStatus = {"012345679"};
  connect(a);
  EXPECT_EQ(lineSummary(1), "0|Inaccessible|0||04/03/2026|1");
  EXPECT_EQ(lineSummary(2), "1|Hang Up|0||04/03/2026|1");
  EXPECT_EQ(lineSummary(3), "2|Disconnect|0||04/03/2026|1");
  EXPECT_EQ(lineSummary(4), "3|Idle|0||04/03/2026|1");
  EXPECT_EQ(lineSummary(5), "4|Idle|0||04/03/2026|1");
  for (int n = 6; n <= 9; ++n) EXPECT_EQ(lineSummary(n), "{}") << n;
  EXPECT_FALSE(logged("Service GetLineStatus Line6, Value = 5"));
  EXPECT_EQ(launcher.records().size(), 1u);
}

// A device that never tells its line states: the model keeps only the
// service and device blocks, and nothing else of the connect happens.
TEST_F(DeviceEventsTest, StatusNotFoundStopsAfterTheDeviceBlock) {
  // "Not Found" is retried three times with 70 ms sleeps and then accepted. The connect stops with
  // the GETCONNECT error line, so there is no record, no status reporter and no event sink URL.
  registry.setText("StatusBaseURL", "http://127.0.0.1:18081/status");
  FakeDevice::ConnectAnswers a;
  a.lineStatus = {"Not Found"};
  connect(a);
  EXPECT_EQ(state.StatusText.get(), "{" + kServiceBlock + "," + connectedDevice(8) + "}");
  EXPECT_EQ(sleeps, std::vector<int64_t>(3, 70));
  const Lines lines = logLines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "Service GetLineStatus Error : Not Found : 10:00:00"),
      3);
  EXPECT_TRUE(logged("Service GetLineStatus OK :10:00:00"));
  EXPECT_EQ(lines.back(), "Service GETCONNECT Error Line 1725 : 10:00:00");
  EXPECT_TRUE(launcher.records().empty());
  EXPECT_TRUE(launcher.statusReporters().empty());
  EXPECT_EQ(run().eventSink().CallLogBaseURL, "");

  // The idle scan over the lines that have no entry goes on quietly.
  advance(60);
  // Sixty seconds on, a poll adds no log line for the lines that have no entry.
  run().pollOnce();
  EXPECT_EQ(logLines().size(), lines.size());
}

// An empty answer and "Not Found" are both retried (two sleeps), and the third answer sets all
// eight lines.
TEST_F(DeviceEventsTest, EmptyStatusIsRetriedUntilTheDeviceAnswers) {
  FakeDevice::ConnectAnswers a;
  a.lineStatus = {"", "Not Found", "33333333"};
  connect(a);
  EXPECT_EQ(sleeps, (std::vector<int64_t>{70, 70}));
  EXPECT_TRUE(logged("Service GetLineStatus Error :  : 10:00:00"));
  EXPECT_EQ(lineSummary(8), "3|Idle|0||04/03/2026|1");
  EXPECT_EQ(launcher.records().size(), 1u);
}

// The line count of 5 from the connect answer stays, because "L:x" ends without a digit. The
// connect then stops with the error line and an empty line model, but the serial was already
// stored.
TEST_F(DeviceEventsTest, LineCountTextWithoutAFinalDigitKeepsTheConnectCount) {
  FakeDevice::ConnectAnswers a;
  a.lineCount = 5;
  a.lineNo = {"L:x"};
  connect(a);
  EXPECT_EQ(models.lineCount, 5);
  EXPECT_EQ(logLines().back(), "Service GETCONNECT Error Line 1725 : 10:00:00");
  EXPECT_TRUE(models.CallerIdModel.empty());
  EXPECT_EQ(run().deviceSerial(), "SN-4711");
}

// CallLogTimeout stored as text raises a ConfigurationError partway through reading the settings.
// The connect ends with the error line and starts no reporter and sends no record, while the sink
// URL read earlier and the line entries already built remain.
TEST_F(DeviceEventsTest, AConfigurationErrorSkipsTheRestOfTheConnect) {
  registry.setText("StatusBaseURL", "http://127.0.0.1:18081/status");
  registry.setText("CallLogTimeout", "7");  // wrong type
  connect();
  EXPECT_EQ(logLines().back(), "Service GETCONNECT Error Line 1725 : 10:00:00");
  EXPECT_EQ(run().eventSink().CallLogBaseURL, kCallLogUrl);  // read before the error
  EXPECT_TRUE(launcher.statusReporters().empty());
  EXPECT_TRUE(launcher.records().empty());
  EXPECT_EQ(lineSummary(8), "3|Idle|0||04/03/2026|1");
}

// Each connect starts a new reporter and uploader, and the second ones carry the new serial.
TEST_F(DeviceEventsTest, EveryConnectStartsItsOwnUploaders) {
  registry.setText("StatusBaseURL", "http://127.0.0.1:18081/status");
  registry.setText("CallHistoryBaseURL", "http://127.0.0.1:18082/history");
  connect();
  FakeDevice::ConnectAnswers second;
  second.serial = "SN-0815";
  connect(second);
  ASSERT_EQ(launcher.statusReporters().size(), 2u);
  ASSERT_EQ(launcher.historyUploaders().size(), 2u);
  EXPECT_EQ(launcher.statusReporters()[1].serial, "SN-0815");
  EXPECT_EQ(launcher.historyUploaders()[1].serial, "SN-0815");
}

// Without the two base URLs the readers give "", and then no reporter or uploader is started.
TEST_F(DeviceEventsTest, NoUploadersWithoutTheirUrls) {
  connect();
  EXPECT_TRUE(launcher.statusReporters().empty());
  EXPECT_TRUE(launcher.historyUploaders().empty());
}

// Answer 10 disconnects the device. The device block shows code 0 with no serial and line count 0,
// and every line gets the template entry. models.lineCount stays 8, and the code 14 record still
// carries the last serial.
TEST_F(DeviceEventsTest, DisconnectShowsTheTemplateAndKeepsCountAndSerial) {
  connect();
  launcher.clear();
  clearLog();
  advance(5);
  poll(10);
  std::string expected =
      "{" + kServiceBlock +
      ",\"Device\":{\"Code\":0,\"Description\":\"DisConnected\",\"LineCount\":0,\"Serial\":\"\","
      "\"Firmware\":\"\",\"Index\":0,\"Model\":\" \"}";
  for (int n = 1; n <= 8; ++n) expected += ",\"Line" + std::to_string(n) + "\":" + kTemplateEntry;
  EXPECT_EQ(state.StatusText.get(), expected + "}");
  EXPECT_EQ(models.lineCount, 8);
  EXPECT_EQ(logLines(), (Lines{"Service NewAnswer OK  Ans = 10 : 10:00:05",
                               "Service GetDeviceDisConnect OK :10:00:05"}));
  EXPECT_EQ(launcher.records(),
            Lines{"{\"ID\" : \"\", \"Serial\" : \"SN-4711\", \"Line\" : \"\", \"Number\" : \"\", "
                  "\"StartDate\" : \"05/03/2026\" , \"StartTime\" : \"10:00:05\", \"EndDate\" : "
                  "\"\", \"EndTime\" : \"\", \"Code\" : \"14\", \"Status\" : \"DeviceDisConnect\", "
                  "\"Type\" : \"\"}"});

  // Line events go on with the last serial.
  poll(7, 2);
  // A line event after the disconnect still reports the serial of the last connect.
  EXPECT_EQ(records().back().find("Serial")->asString(), "SN-4711");
}

TEST_F(DeviceEventsTest, LineDisconnectAndConnect) {
  connect();
  launcher.clear();
  clearLog();
  poll(7, 3);
  EXPECT_EQ(lineSummary(3), "2|Disconnect|0||04/03/2026|1");
  EXPECT_EQ(models.CallerIdModel.entries().back().first, "Line3");
  poll(20, 3);
  EXPECT_EQ(json::write(models.CallerIdModel.entries().back().second),
            "{\"Code\":3,\"Status\":\"Idle\",\"ID\":\"0\",\"Number\":\"\",\"Sent\":1,"
            "\"Date\":\"04\\/03\\/2026\"}");
  EXPECT_EQ(launcher.records(),
            (Lines{"{\"ID\" : \"\", \"Serial\" : \"SN-4711\", \"Line\" : \"3\", \"Number\" : \"\", "
                   "\"StartDate\" : \"05/03/2026\" , \"StartTime\" : \"10:00:00\", \"EndDate\" : "
                   "\"\", \"EndTime\" : \"\", \"Code\" : \"2\", \"Status\" : \"LineDisconnect\", "
                   "\"Type\" : \"\"}",
                   "{\"ID\" : \"\", \"Serial\" : \"SN-4711\", \"Line\" : \"3\", \"Number\" : \"\", "
                   "\"StartDate\" : \"05/03/2026\" , \"StartTime\" : \"10:00:00\", \"EndDate\" : "
                   "\"\", \"EndTime\" : \"\", \"Code\" : \"15\", \"Status\" : \"LineConnect\", "
                   "\"Type\" : \"\"}"}));
  EXPECT_EQ(
      logLines(),
      (Lines{"Service NewAnswer OK  Ans = 7 : 10:00:00", "Service GetLineDisconnect OK :10:00:00",
             "Service NewAnswer OK  Ans = 20 : 10:00:00", "Service GetLineConnect OK :10:00:00"}));
}

TEST_F(DeviceEventsTest, LineEventsForUnknownLinesStillReport) {
  connect();
  launcher.clear();
  const std::string before = state.StatusText.get();
  poll(7, 12);
  poll(20, 0);
  EXPECT_EQ(state.StatusText.get(), before);
  EXPECT_EQ(recordSummaries(), (Lines{"2|LineDisconnect|||12||05/03/2026 10:00:00|",
                                      "15|LineConnect|||0||05/03/2026 10:00:00|"}));
  for (const std::string& line : logLines()) EXPECT_EQ(line.find("Error"), std::string::npos);
}

}  // namespace
}  // namespace callerid
