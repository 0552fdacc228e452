// The monitor run's start-up and poll cycle, and the monitor thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "monitor/TThreadCallerID.h"
#include "tests/support/MonitorFixture.h"
#include "tests/support/WaitFor.h"

namespace callerid {
namespace {

using Lines = std::vector<std::string>;

// Linear search for an exact match of the whole line; gives false for an empty list.
bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// gtest builds a new fixture object for each TEST_F, so every test starts with its own
// MonitorFixture: models, shared state, fake device, clock, launcher and log.
class MonitorLoopTest : public ::testing::Test, public MonitorFixture {};

// Each model is filled with leftovers, and slot 2 gets a full call record, so that the checks
// after startRun can only pass if start-up clears them.
TEST_F(MonitorLoopTest, StartUpBeginsFromScratch) {
  models.CallerIdModel.append("Line1", json::Object());
  models.CallHistoryModel.append("OLD", json::Object());
  models.serviceBlock.append("Code", 1);
  models.lineCount = 4;
  models.callSlots[2] = TCallHistory{3, "OLD", "1", {2026, 1, 1, 0, 0, 0, 0}};

  startRun();
  EXPECT_TRUE(models.CallerIdModel.empty());
  EXPECT_TRUE(models.CallHistoryModel.empty());
  EXPECT_TRUE(models.serviceBlock.empty());
  EXPECT_EQ(models.lineCount, 0);
  EXPECT_EQ(models.callSlots[2].ID, "");
  EXPECT_EQ(models.callSlots[2].Line, 0);
  // Start-up writes the host's address into the shared state.
  EXPECT_EQ(state.LocalAddress.get(), kAddress);
  // The line template is the default entry each line starts from: inaccessible, with code -1 and
  // an empty number.
  EXPECT_EQ(json::write(json::Value(run().lineTemplate())),
            "{\"Code\":-1,\"Status\":\"Inaccessible\",\"ID\":\"0\",\"Number\":\"\","
            "\"Date\":46085,\"Sent\":1}");
  // No call-log base URL is set yet, and no poll has been counted.
  EXPECT_EQ(run().eventSink().CallLogBaseURL, "");
  EXPECT_EQ(run().pollCounter(), 0);
  // The published texts keep what the host set until the run publishes.
  EXPECT_EQ(state.StatusText.get(), "initializing.");
  // Start-up logs exactly one line, stamped with the fake clock's time.
  EXPECT_EQ(logLines(), Lines{"Service TThreadCallerID.Execute : 10:00:00"});
}

// Both ways of failing to bind make startUp return false: a factory that gives no device, and one
// that throws. The throw is caught inside startUp, because an escaping exception would fail this
// test.
TEST_F(MonitorLoopTest, StartUpFailsWhenTheDeviceCannotBeBound) {
  MonitorContext ctx = context();
  ctx.bindDevice = [] { return std::unique_ptr<DeviceApi>(); };
  MonitorRun unbound(ctx);
  EXPECT_FALSE(unbound.startUp());

  ctx.bindDevice = []() -> std::unique_ptr<DeviceApi> { throw std::runtime_error("no library"); };
  MonitorRun throwing(ctx);
  EXPECT_FALSE(throwing.startUp());
}

// Thirty polls with no event are all counted, yet they publish nothing and log nothing beyond the
// start-up line.
TEST_F(MonitorLoopTest, QuietPollsPublishNothingAndTheFirstEventPublishes) {
  startRun();
  for (int i = 0; i < 30; ++i) run().pollOnce();
  EXPECT_EQ(run().pollCounter(), 30);
  EXPECT_EQ(state.StatusText.get(), "initializing.");
  EXPECT_EQ(state.CallHistoryText.get(), "");
  EXPECT_EQ(logLines().size(), 1u);

  // Even a code that has no handler makes the run publish. The models are empty after start-up, so
  // both texts become "{}".
  poll(17);  // a code without a handler
  EXPECT_EQ(state.StatusText.get(), "{}");
  EXPECT_EQ(state.CallHistoryText.get(), "{}");
  EXPECT_EQ(logLines().back(), "Service NewAnswer OK  Ans = 17 : 10:00:00");
}

// Each code runs after a connect. The device sees only the GetNewAnswer call for it, and the
// status is republished over the "stale" marker, which proves that this very poll published.
TEST_F(MonitorLoopTest, CodesWithoutAHandlerCallNothingButPublish) {
  startConnected();
  for (uint8_t code : {11, 19, 21, 99, 255}) {
    SCOPED_TRACE(static_cast<int>(code));
    const size_t callsBefore = device.calls().size();
    state.StatusText.set("stale");
    poll(code, 2);
    EXPECT_EQ(device.calls().size(), callsBefore + 1);  // GetNewAnswer alone
    EXPECT_EQ(state.StatusText.get().substr(0, 11), "{\"Service\":");
  }
}

// Call events act from the 16th completed poll of a run on. Before that the
// entry point is still called (so the device drops the event) and only the
// lines the handler writes before acting appear.
TEST(MonitorGateTest, CallEventsActFromThe16thPoll) {
  struct Case {
    uint8_t code;
    std::string line2;  // state of line 2 when the event comes
    std::string entryPoint;
    Lines loggedWhenGated;  // after the "NewAnswer OK" line
  };
  // The three states are in the pipe-separated form that lineSummary returns, as the check after
  // connect compares.
  const std::string ringing = "6|Ring|CALL-A|5551234|05/03/2026 10:00:00|1";
  const std::string idle = "3|Idle|0||04/03/2026|1";
  const std::string answered = "8|Answer|CALL-A|5551234|05/03/2026 10:00:00|0";
  const Case cases[] = {
      {1, ringing, "GetAnswer", {}},
      {2, idle, "GetCallerID", {"Service GetCallerID OK Tel 5551234 : 10:00:00"}},
      {3, answered, "GetHockOn", {}},
      {4, ringing, "GetHockOff", {}},
      {5, idle, "GetDialNumber2", {}},
      {6, idle, "GetRing", {}},
      {7, idle, "GetLineDisconnect", {"Service GetLineDisconnect OK :10:00:00"}},
      {8, ringing, "GetMissedCall", {"Service GetMissedCall OK :10:00:00"}},
      {20, answered, "GetLineDisconnect", {"Service GetLineConnect OK :10:00:00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    // Each case gets a fresh fixture, so its poll counter starts at 0.
    MonitorFixture f;
    f.startRun();
    f.connect();  // poll 1: device events are never gated
    ASSERT_EQ(f.lineSummary(1), idle);
    f.setLine(2, c.line2);
    f.models.CallHistoryModel.append(
        "CALL-A", historyEntry(2, "5551234", "05/03/2026", "10:00:00", "", "", "In"));
    while (f.run().pollCounter() < 14) f.run().pollOnce();
    // The launcher and the log are emptied, so the checks below see only what the 15th poll did.
    f.launcher.clear();
    f.clearLog();
    // The models are captured as JSON, so the gated poll can be shown to leave them unchanged byte
    // for byte.
    const std::string statusBefore = json::write(json::Value(f.models.CallerIdModel));
    const std::string historyBefore = json::write(json::Value(f.models.CallHistoryModel));

    f.poll(c.code, 2, "5551234");  // the 15th poll
    EXPECT_EQ(f.run().pollCounter(), 15);
    // The entry point is called even while gated, so the device drops the event.
    EXPECT_EQ(f.device.calls().back(), c.entryPoint);
    EXPECT_EQ(json::write(json::Value(f.models.CallerIdModel)), statusBefore);
    EXPECT_EQ(json::write(json::Value(f.models.CallHistoryModel)), historyBefore);
    EXPECT_TRUE(f.launcher.records().empty());
    Lines expectedLog{"Service NewAnswer OK  Ans = " + std::to_string(c.code) + " : 10:00:00"};
    expectedLog.insert(expectedLog.end(), c.loggedWhenGated.begin(), c.loggedWhenGated.end());
    EXPECT_EQ(f.logLines(), expectedLog);

    // On the 16th poll the same event changes the status model.
    f.poll(c.code, 2, "5551234");  // the 16th poll
    EXPECT_NE(json::write(json::Value(f.models.CallerIdModel)), statusBefore);
  }
}

// A handler that fails is logged under its own name, the poll still publishes, and the next event
// on the same line is handled normally.
TEST_F(MonitorLoopTest, AFailingHandlerIsLoggedAndTheRunGoesOn) {
  startConnected();
  device.failOn("GetRing");
  state.StatusText.set("stale");
  poll(6, 1);
  EXPECT_EQ(logLines().back(), "Service GetRing Error Line 1363 : 10:00:00");
  EXPECT_EQ(state.StatusText.get().substr(0, 11), "{\"Service\":");  // still published
  device.clearFailures();
  poll(2, 1, "5551234");
  EXPECT_EQ(lineSummary(1).substr(0, 6), "6|Ring");
}

// The device codes 9 and 10 are handled from the first poll, and each has its own guard and log
// text. Codes 7 and 20 need openGate before their handlers run at all.
TEST_F(MonitorLoopTest, DeviceHandlersHaveTheirOwnGuards) {
  startRun();
  device.failOn("GetDeviceConnect");
  device.failOn("GetDeviceDisConnect");
  poll(9);
  poll(10);
  const Lines lines = logLines();
  EXPECT_TRUE(contains(lines, "Service GETCONNECT Error Line 1725 : 10:00:00"));
  EXPECT_TRUE(contains(lines, "Service GetDeviceDisConnect Error Line 1810 : 10:00:00"));
  openGate();
  device.failOn("GetLineDisconnect");
  poll(7, 1);
  poll(20, 1);
  EXPECT_TRUE(contains(logLines(), "Service GetLineDisconnect Error Line 1437 : 10:00:00"));
  EXPECT_TRUE(contains(logLines(), "Service GetLineConnect Error Line 1885 : 10:00:00"));
}

// When GetNewAnswer fails, the poll counter is not advanced. The log line carries the advanced
// clock time, 10:00:41.
TEST_F(MonitorLoopTest, AFailedPollIsLoggedAndNotCounted) {
  startConnected();
  poll(2, 1, "5551234");
  const int32_t counter = run().pollCounter();
  device.failOn("GetNewAnswer");
  // Moving the clock on by 41 s is enough for the idle scan to time out the ring from code 2, as
  // the final check shows.
  advance(41);
  run().pollOnce();
  EXPECT_EQ(run().pollCounter(), counter);
  EXPECT_TRUE(contains(logLines(), "Service NewAnswer Error Line 430 : 10:00:41"));
  // The cycle went on as a quiet one: the idle scan timed the ring out.
  EXPECT_EQ(lineSummary(1), "3|Idle|0||04/03/2026|1");
}

// What the operations listener reads: completed polls and when, events by
// code, the device's state, lines per state and a signal per publication.
TEST_F(MonitorLoopTest, TheRunKeepsTheOperationsCounters) {
  // A reference to the live metrics object, so each check below reads the current values.
  const Metrics& m = state.metrics;
  startConnected();
  EXPECT_EQ(m.deviceState(), DeviceState::Connected);
  // After the connect, all 8 lines count as idle.
  EXPECT_EQ(m.linesInState(lineStateSlot(line_status::kIdle)), 8u);
  const uint64_t polls = m.polls();
  const PublicationSignal::Mark before = m.publications.mark();

  // The clock moves so that lastPollMs must take the new monotonic time and cannot keep the old
  // one.
  advance(3);
  poll(6, 2);  // a ring on line 2
  EXPECT_EQ(m.polls(), polls + 1);
  EXPECT_EQ(m.lastPollMs(), clock.monotonicMs());
  EXPECT_EQ(m.events(6), 1u);
  EXPECT_EQ(m.linesInState(lineStateSlot(line_status::kIdle)), 7u);
  EXPECT_EQ(m.linesInState(lineStateSlot(line_status::kRing)), 1u);
  EXPECT_EQ(m.publications.mark().sequence, before.sequence + 1);

  // A poll the device did not answer is no completed poll.
  const std::optional<int64_t> lastPoll = m.lastPollMs();
  // A failed poll leaves both the poll count and lastPollMs where they were.
  device.failOn("GetNewAnswer");
  advance(1);
  run().pollOnce();
  EXPECT_EQ(m.polls(), polls + 1);
  EXPECT_EQ(m.lastPollMs(), lastPoll);
}

// The device state goes NoLibrary when bind gives nothing, Disconnected after a good start-up,
// Connected after the connect event, and Disconnected again after code 10.
TEST_F(MonitorLoopTest, TheDeviceStateFollowsBindConnectAndDisconnect) {
  MonitorContext ctx = context();
  ctx.bindDevice = [] { return std::unique_ptr<DeviceApi>(); };
  MonitorRun unbound(ctx);
  unbound.startUp();
  EXPECT_EQ(state.metrics.deviceState(), DeviceState::NoLibrary);

  startRun();
  EXPECT_EQ(state.metrics.deviceState(), DeviceState::Disconnected);
  openGate();
  connect();
  EXPECT_EQ(state.metrics.deviceState(), DeviceState::Connected);
  poll(10);
  EXPECT_EQ(state.metrics.deviceState(), DeviceState::Disconnected);
}

// Past the gate, but before any device connect, line events change nothing at the launcher.
TEST_F(MonitorLoopTest, EventsBeforeTheFirstDeviceConnectAreNeverSent) {
  startRun();
  openGate();
  poll(7, 1);
  poll(20, 1);
  poll(2, 1, "5551234");
  EXPECT_TRUE(launcher.records().empty());
  connect();
  poll(7, 1);
  // After connect, a single code 7 gives two records, because the DeviceConnect record is sent
  // along with the event.
  EXPECT_EQ(launcher.records().size(), 2u);  // DeviceConnect and LineDisconnect
}

TEST_F(MonitorLoopTest, RecordTextsOfACall) {
  startConnected();
  poll(2, 2, "5551234");
  advance(4);
  poll(1, 2);
  advance(61);
  poll(3, 2);
  // All three records share the first sequential GUID, so one call keeps one ID from ring to end.
  const std::string id = SequentialGuids::nth(1);
  const std::string head = "{\"ID\" : \"" + id +
                           "\", \"Serial\" : \"SN-4711\", \"Line\" : \"2\", \"Number\" : "
                           "\"5551234\", \"StartDate\" : \"05/03/2026\" , \"StartTime\" : ";
  EXPECT_EQ(launcher.records(),
            (Lines{head + "\"10:00:00\", \"EndDate\" : \"\", \"EndTime\" : \"\", \"Code\" : "
                          "\"6\", \"Status\" : \"Ring\", \"Type\" : \"In\"}",
                   head + "\"10:00:04\", \"EndDate\" : \"\", \"EndTime\" : \"\", \"Code\" : "
                          "\"12\", \"Status\" : \"CallStart\", \"Type\" : \"In\"}",
                   head + "\"10:00:04\", \"EndDate\" : \"05/03/2026\", \"EndTime\" : "
                          "\"10:01:05\", \"Code\" : \"10\", \"Status\" : \"CallEnd\", \"Type\" : "
                          "\"In\"}"}));
}

// --- the thread -----------------------------------------------------------------

class MonitorThreadTest : public ::testing::Test, public MonitorFixture {
 protected:
  // Registers the sleep hook on the fake clock.
  MonitorThreadTest() {
    // The fake clock's sleeps return at once; a real millisecond keeps the
    // thread from spinning while the test waits for it.
    clock.onSleep([](int64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  }
  // WorkerThread::start receives the shared pointer. The returned copy lets the test terminate the
  // thread and watch for its end.
  std::shared_ptr<TThreadCallerID> startThread() {
    auto thread = std::make_shared<TThreadCallerID>(context());
    WorkerThread::start(thread);
    return thread;
  }
};

TEST_F(MonitorThreadTest, RunsACallAndStopsCleanly) {
  device.push(9);
  for (int i = 0; i < 14; ++i) device.push(0);
  device.push(2, 1, "5551234");
  device.push(1, 1);
  device.push(3, 1);
  auto thread = startThread();
  WorkerThread::EndWatch end = thread->endWatch();
  // The four records are DeviceConnect, Ring, CallStart and CallEnd.
  ASSERT_TRUE(launcher.waitForRecords(4, 5000));
  ASSERT_TRUE(testing::waitFor(
      [&] { return state.CallHistoryText.get().find("\"EndDate\":\"05") != std::string::npos; }));
  // The end watch was taken before the reference is dropped, so the test can still learn when the
  // thread ends after it lets go of the object.
  thread->terminate();
  thread.reset();
  ASSERT_TRUE(end.waitForEnd(2000));
  // The poll count stays the same for 20 ms after the end.
  const size_t polls = device.polls();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(device.polls(), polls);  // nothing calls the device any more

  const Lines summaries = recordSummaries();
  ASSERT_EQ(summaries.size(), 4u);
  EXPECT_EQ(summaries[0].substr(0, 16), "13|DeviceConnect");
  EXPECT_EQ(summaries[1].substr(0, 6), "6|Ring");
  EXPECT_EQ(summaries[2].substr(0, 14), "12|CallStart|I");
  EXPECT_EQ(summaries[3].substr(0, 12), "10|CallEnd|I");
  EXPECT_NE(state.StatusText.get().find("\"Line1\":{\"Code\":3,\"Status\":\"Idle\""),
            std::string::npos);
}

// When bind fails, the thread ends by itself without terminate, after its single start-up log
// line.
TEST_F(MonitorThreadTest, EndsAtOnceWhenTheDeviceCannotBeBound) {
  MonitorContext ctx = context();
  ctx.bindDevice = [] { return std::unique_ptr<DeviceApi>(); };
  auto thread = std::make_shared<TThreadCallerID>(ctx);
  WorkerThread::EndWatch end = thread->endWatch();
  // The thread is moved away, so only the end watch still refers to the run.
  WorkerThread::start(std::move(thread));
  ASSERT_TRUE(end.waitForEnd(2000));
  EXPECT_EQ(logLines(), Lines{"Service TThreadCallerID.Execute : 10:00:00"});
}

// A run started while the previous one is still finishing waits for it
// before it touches the models or the device.
TEST_F(MonitorThreadTest, ASecondRunWaitsForTheFirstToEnd) {
  // The second thread is started only once the first is polling.
  auto first = startThread();
  ASSERT_TRUE(testing::waitFor([&] { return device.polls() > 0; }));
  auto second = startThread();
  WorkerThread::EndWatch firstEnd = first->endWatch();
  WorkerThread::EndWatch secondEnd = second->endWatch();
  // While the first run polls on, the second has not started.
  const size_t polls = device.polls();
  // Thirty more polls go by with a single start-up line in the log, which shows the second run is
  // still waiting.
  ASSERT_TRUE(testing::waitFor([&] { return device.polls() >= polls + 30; }));
  EXPECT_EQ(logLines().size(), 1u);  // one start-up line only

  first->terminate();
  ASSERT_TRUE(firstEnd.waitForEnd(2000));
  // When the first run ends, the second one starts and writes its own start-up line.
  ASSERT_TRUE(testing::waitFor([&] { return logLines().size() == 2; }));
  second->terminate();
  ASSERT_TRUE(secondEnd.waitForEnd(2000));
}

// Holding runLock keeps the new run waiting, as if an earlier run were still finishing. A
// terminate during that wait ends the run with no log line and no device poll.
TEST_F(MonitorThreadTest, AStopWhileWaitingForThePreviousRunEndsAtOnce) {
  std::unique_lock held(models.runLock);
  auto thread = startThread();
  WorkerThread::EndWatch end = thread->endWatch();
  thread->terminate();
  ASSERT_TRUE(end.waitForEnd(2000));
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(device.polls(), 0u);
}

}  // namespace
}  // namespace callerid
