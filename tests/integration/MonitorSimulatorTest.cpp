// The monitor thread against the real simulated device library: one
// answered call, from the library's scenario file to the published status,
// the history file and the records handed to the event senders.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "monitor/DeviceLibrary.h"
#include "monitor/TThreadCallerID.h"
#include "platform/Files.h"
#include "tests/support/MonitorFixture.h"
#include "tests/support/SimulatorLibrary.h"
#include "tests/support/WaitFor.h"

namespace callerid {
namespace {

using testing::BuildDirectoryLoader;
using testing::simulatorDirectory;

const char* const kScenario =
    "device-connect count=8 line-no=008 status=33333333 serial=SIM-MON-0001 firmware=\"FW 9\"\n"
    "idle 16\n"
    "caller 2 \" 005551234 \"\n"
    "idle 3\n"
    "answer 2\n"
    "idle 5\n"
    "hook-on 2\n";

class MonitorSimulatorTest : public ::testing::Test, public MonitorFixture {
 protected:
  void SetUp() override {
    const std::string library = simulatorDirectory() + "/" + deviceLibraryFileName();
    ASSERT_TRUE(std::filesystem::exists(library))
        << library << " missing: build the DllOrvaneCaller target";
    dir.write("call.sim", kScenario);
    ::setenv("ORVANE_SIM_SCENARIO", dir.file("call.sim").c_str(), 1);
    dir.write("history.json", "");
    state.CallHistoryFilePath.set(historyPath());
    // Each cycle's 100 ms pass on the fake clock at once; a real
    // millisecond keeps the thread from spinning.
    clock.onSleep([](int64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  }
  void TearDown() override { ::unsetenv("ORVANE_SIM_SCENARIO"); }
};

TEST_F(MonitorSimulatorTest, AnsweredCallThroughTheSimulatedLibrary) {
  BuildDirectoryLoader loader(simulatorDirectory());
  DeviceLibraryHandle handle;
  MonitorContext ctx = context();
  ctx.bindDevice = [&] { return bindDeviceLibrary(loader, handle, log); };
  auto monitor = std::make_shared<TThreadCallerID>(ctx);
  WorkerThread::EndWatch end = monitor->endWatch();
  WorkerThread::start(monitor);

  const bool allRecords = launcher.waitForRecords(4, 10000);
  // The history is saved before the hook-on cycle publishes.
  testing::waitFor(
      [&] { return state.StatusText.get().find("\"Line2\":{\"Code\":3") != std::string::npos; });
  monitor->terminate();
  monitor.reset();
  ASSERT_TRUE(end.waitForEnd(5000));
  // The run has ended: the library may go now, and only once.
  EXPECT_TRUE(handle.unload());
  EXPECT_FALSE(handle.loaded());
  ASSERT_TRUE(allRecords) << "records: " << launcher.records().size();

  EXPECT_EQ(loader.requested, std::vector<std::string>{deviceLibraryFileName()});
  const std::vector<std::string> lines = logLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("Service TThreadCallerID.Execute : ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("Service DLL Access OK : ", 0), 0u);

  // The three call records share one call ID and carry the device's serial.
  const std::vector<json::Object> records = this->records();
  ASSERT_EQ(records.size(), 4u);
  const auto field = [](const json::Object& r, const char* key) { return r.find(key)->asString(); };
  EXPECT_EQ(field(records[0], "Code"), "13");
  EXPECT_EQ(field(records[0], "Serial"), "SIM-MON-0001");
  const std::string id = field(records[1], "ID");
  EXPECT_EQ(id.size(), 36u);
  const char* const codes[] = {"6", "12", "10"};
  const char* const statuses[] = {"Ring", "CallStart", "CallEnd"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(statuses[i]);
    const json::Object& r = records[static_cast<size_t>(i + 1)];
    EXPECT_EQ(field(r, "Code"), codes[i]);
    EXPECT_EQ(field(r, "Status"), statuses[i]);
    EXPECT_EQ(field(r, "Type"), "In");
    EXPECT_EQ(field(r, "ID"), id);
    EXPECT_EQ(field(r, "Line"), "2");
    EXPECT_EQ(field(r, "Number"), "5551234");
    EXPECT_EQ(field(r, "Serial"), "SIM-MON-0001");
  }
  EXPECT_EQ(field(records[3], "StartTime"), field(records[2], "StartTime"));
  EXPECT_FALSE(field(records[3], "EndTime").empty());

  // The published status: the device block and line 2 back to Idle.
  const std::string status = state.StatusText.get();
  EXPECT_NE(status.find("\"Device\":{\"Code\":1,\"Description\":\"Connected\",\"LineCount\":8,"
                        "\"Serial\":\"SIM-MON-0001\",\"Firmware\":\"FW 9\""),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("\"Line2\":{\"Code\":3,\"Status\":\"Idle\",\"ID\":\"0\""),
            std::string::npos)
      << status;

  // The history file holds the closed call, as published.
  const std::string file = platform::readWholeFile(historyPath()).value_or("");
  EXPECT_EQ(file, state.CallHistoryText.get() + "\r\n");
  const json::Value history = json::parse(file);
  const json::Value* call = history.asObject().find(id);
  ASSERT_NE(call, nullptr) << file;
  EXPECT_EQ(call->asObject().find("Type")->asString(), "In");
  EXPECT_EQ(call->asObject().find("Number")->asString(), "5551234");
  EXPECT_EQ(call->asObject().find("EndTime")->asString(), field(records[3], "EndTime"));
}

}  // namespace
}  // namespace callerid
