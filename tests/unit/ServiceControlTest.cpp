// The control handling between the service control manager and the host:
// which hooks run for each control, in which order with the reported
// states, check points, accepted controls and exit codes, and what a
// failing hook leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/DynamicLibrary.h"
#include "platform/Guid.h"
#include "platform/HttpClient.h"
#include "platform/Locale.h"
#include "platform/Mutex.h"
#include "platform/NetworkInfo.h"
#include "platform/Registry.h"
#include "platform/testing/MemoryRegistry.h"
#include "service/ServerContainerUnit1.h"
#include "service/ServiceApplication.h"
#include "tests/support/TempDir.h"
#include "web/HttpServer.h"

namespace callerid {
namespace {

using namespace std::chrono_literals;

// These are the journal names of the states. The switch has no default, so "?" comes only from a
// value outside the enum.
const char* stateName(ServiceState s) {
  switch (s) {
    case ServiceState::Stopped: return "STOPPED";
    case ServiceState::StartPending: return "START_PENDING";
    case ServiceState::StopPending: return "STOP_PENDING";
    case ServiceState::Running: return "RUNNING";
    case ServiceState::ContinuePending: return "CONTINUE_PENDING";
    case ServiceState::PausePending: return "PAUSE_PENDING";
    case ServiceState::Paused: return "PAUSED";
  }
  return "?";
}

// One journal for hooks and manager, so the order between a hook call and a
// state report is visible.
class Journal {
 public:
  // Appends under the lock and wakes every waiter, so each waitFor re-checks with the new line.
  void add(std::string line) {
    platform::MutexLock lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, so tests may compare it while another thread still adds
  // lines.
  std::vector<std::string> lines() {
    platform::MutexLock lock(mu_);
    return lines_;
  }
  // Waits until the line is present or the deadline passes, re-checking after each wake because a
  // wake may bring other lines. On timeout it looks once more, so a 0 ms timeout is a plain check
  // of what is there now.
  bool waitFor(const std::string& line, std::chrono::milliseconds timeout = 5s) {
    platform::MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::find(lines_.begin(), lines_.end(), line) == lines_.end()) {
      if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
      }
    }
    return true;
  }

 private:
  platform::Mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Status reports and event-log errors land in the shared journal; the reports are also kept whole
// for the wait-hint and exit-code checks.
class FakeScm : public ServiceControlManager {
 public:
  explicit FakeScm(Journal& journal) : journal_(journal) {}
  void setStatus(const ServiceStatusReport& r) override {
    reports.push_back(r);
    // The line has the form "STATE cpN accM", and the exit pair is added only when either code is
    // nonzero, as in "STOPPED cp0 acc7 exit1066/1".
    std::string line = std::string(stateName(r.state)) + " cp" + std::to_string(r.checkPoint) +
                       " acc" + std::to_string(r.controlsAccepted);
    if (r.win32ExitCode != 0 || r.serviceSpecificExitCode != 0) {
      line += " exit" + std::to_string(r.win32ExitCode) + "/" +
              std::to_string(r.serviceSpecificExitCode);
    }
    journal_.add(line);
  }
  void logError(const std::string& text) override { journal_.add("event: " + text); }

  std::vector<ServiceStatusReport> reports;

 private:
  Journal& journal_;
};

// Each hook records itself; `failOn` names the calls that throw, counted
// per hook ("StopServing#2" = the second StopServing).
class FakeHooks : public ServiceHooks {
 public:
  explicit FakeHooks(Journal& journal) : journal_(journal) {}
  // call runs first, so a throwing ServiceStart leaves Started untouched; otherwise Started takes
  // the value of the started field.
  void ServiceStart(bool& Started) override {
    call("ServiceStart");
    Started = started;
  }
  void StartServing() override { call("StartServing"); }
  void StopServing() override { call("StopServing"); }
  void customControl(uint32_t code) override { call("custom" + std::to_string(code)); }
  void shutdown() override { call("shutdown"); }

  std::vector<std::string> failOn;
  bool started = true;

 private:
  // The hook is journaled before it may throw, so a failing call still appears. counts_ numbers
  // the calls per hook, so "StopServing#2" fails only the second StopServing. The thrown text is
  // the real host's Port error, so fake and host runs expect the same event line.
  void call(const std::string& hook) {
    journal_.add(hook);
    const std::string numbered = hook + "#" + std::to_string(++counts_[hook]);
    for (const auto& f : failOn) {
      if (f == numbered) throw std::runtime_error("Invalid data type for 'Port'");
    }
  }
  Journal& journal_;
  std::map<std::string, int> counts_;
};

// Every case that starts begins with these four lines, before any posted control is handled.
const std::vector<std::string> kStarted = {
    "START_PENDING cp0 acc0",  // service main
    "START_PENDING cp1 acc0",  // control thread, right after: the wait moves on
    "ServiceStart",
    "RUNNING cp0 acc7",
};

// failOn goes to the hooks and failedStopEndsService to the controller's options; failed is what
// controller.failed() must return afterwards.
struct Case {
  const char* name;
  std::vector<uint32_t> controls;
  std::vector<std::string> failOn;
  bool failedStopEndsService;
  std::vector<std::string> afterStart;  // journal after kStarted
  bool failed;
};

// The start as the real host journals it (its hooks do not record).
std::vector<std::string> kStarted2() {
  return {"START_PENDING cp0 acc0", "START_PENDING cp1 acc0", "RUNNING cp0 acc7"};
}

// a is taken by value, so the shared kStarted is never changed.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The table fixes the order of hooks and reports. A pause runs StopServing before PAUSE_PENDING,
// and a continue reports RUNNING before StartServing. Interrogate re-reports the current state.
// Shutdown reports STOP_PENDING first and calls only shutdown. Unknown codes go to customControl.
// A failing hook writes "Service failed on <step>" to the event log and reports again the state
// from before the control. The exceptions: a failed shutdown still stops, and a failed stop stops
// the service when failedStopEndsService is set.
TEST(ServiceControl, EachControlRunsItsHooksAndReportsItsStates) {
  using namespace control;
  // clang-format off
  const Case cases[] = {
      {"stop", {kStop}, {}, false,
       {"StopServing", "STOP_PENDING cp0 acc7", "STOPPED cp0 acc7"}, false},
      {"pause, continue, stop", {kPause, kContinue, kStop}, {}, false,
       {"StopServing", "PAUSE_PENDING cp0 acc7", "PAUSED cp0 acc7",
        "CONTINUE_PENDING cp0 acc7", "RUNNING cp0 acc7", "StartServing",
        "StopServing", "STOP_PENDING cp0 acc7", "STOPPED cp0 acc7"}, false},
      {"interrogate repeats the current state", {kInterrogate, kPause, kInterrogate, kStop}, {},
       false,
       {"RUNNING cp0 acc7", "StopServing", "PAUSE_PENDING cp0 acc7", "PAUSED cp0 acc7",
        "PAUSED cp0 acc7", "StopServing", "STOP_PENDING cp0 acc7", "STOPPED cp0 acc7"}, false},
      {"stop while paused", {kPause, kStop}, {}, false,
       {"StopServing", "PAUSE_PENDING cp0 acc7", "PAUSED cp0 acc7", "StopServing",
        "STOP_PENDING cp0 acc7", "STOPPED cp0 acc7"}, false},
      {"shutdown does not run StopServing", {kShutdown}, {}, false,
       {"STOP_PENDING cp0 acc7", "shutdown", "STOPPED cp0 acc7"}, false},
      {"unknown codes change nothing", {200, 0x7F, kStop}, {}, false,
       {"custom200", "custom127", "StopServing", "STOP_PENDING cp0 acc7", "STOPPED cp0 acc7"},
       false},
      {"failed continue returns to PAUSED", {kPause, kContinue, kContinue, kStop},
       {"StartServing#1"}, false,
       {"StopServing", "PAUSE_PENDING cp0 acc7", "PAUSED cp0 acc7",
        "CONTINUE_PENDING cp0 acc7", "RUNNING cp0 acc7", "StartServing",
        "event: Service failed on continue: Invalid data type for 'Port'", "PAUSED cp0 acc7",
        "CONTINUE_PENDING cp0 acc7", "RUNNING cp0 acc7", "StartServing",
        "StopServing", "STOP_PENDING cp0 acc7", "STOPPED cp0 acc7"}, false},
      {"failed pause stays RUNNING", {kPause, kStop}, {"StopServing#1"}, false,
       {"StopServing", "event: Service failed on pause: Invalid data type for 'Port'",
        "RUNNING cp0 acc7", "StopServing", "STOP_PENDING cp0 acc7", "STOPPED cp0 acc7"}, false},
      {"failed stop keeps the service running", {kStop, kStop}, {"StopServing#1"}, false,
       {"StopServing", "event: Service failed on stop: Invalid data type for 'Port'",
        "RUNNING cp0 acc7", "StopServing", "STOP_PENDING cp0 acc7", "STOPPED cp0 acc7"}, false},
      {"failed stop ends a service that must end", {kStop}, {"StopServing#1"}, true,
       {"StopServing", "event: Service failed on stop: Invalid data type for 'Port'",
        "STOPPED cp0 acc7"}, true},
      {"failed custom control", {200, kStop}, {"custom200#1"}, false,
       {"custom200", "event: Service failed in custom message(200): Invalid data type for 'Port'",
        "RUNNING cp0 acc7", "StopServing", "STOP_PENDING cp0 acc7", "STOPPED cp0 acc7"}, false},
      {"failed shutdown still stops", {kShutdown}, {"shutdown#1"}, false,
       {"STOP_PENDING cp0 acc7", "shutdown",
        "event: Service failed on shutdown: Invalid data type for 'Port'", "STOPPED cp0 acc7"},
       false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    FakeScm scm(journal);
    FakeHooks hooks(journal);
    hooks.failOn = c.failOn;
    ServiceController controller(hooks, scm, {.failedStopEndsService = c.failedStopEndsService});
    // Controls queued before the start are handled after it, in order.
    for (uint32_t code : c.controls) controller.postControl(code);
    // serviceMain runs here on the test thread and returns after STOPPED; each case ends with a
    // stop or shutdown that gets there.
    controller.serviceMain();

    EXPECT_EQ(journal.lines(), concat(kStarted, c.afterStart));
    EXPECT_EQ(controller.failed(), c.failed);
    for (const auto& r : scm.reports) {
      // Every report carries a 5000 ms wait hint, and the exit codes stay zero unless the service
      // failed.
      EXPECT_EQ(r.waitHint, 5000u);
      if (!c.failed) {
        EXPECT_EQ(r.win32ExitCode, 0u);
        EXPECT_EQ(r.serviceSpecificExitCode, 0u);
      }
    }
  }
}

// Both ways a start can fail, a throw and Started left false, end STOPPED with exit 1066/1; only
// the throw adds an event line.
TEST(ServiceControl, AFailedStartEndsStoppedWithTheErrorInTheEventLog) {
  for (bool throws : {true, false}) {
    SCOPED_TRACE(throws ? "ServiceStart throws" : "ServiceStart declines");
    Journal journal;
    FakeScm scm(journal);
    FakeHooks hooks(journal);
    if (throws) hooks.failOn = {"ServiceStart#1"};
    hooks.started = false;
    ServiceController controller(hooks, scm);
    controller.postControl(control::kStop);  // never handled: the service never ran
    controller.serviceMain();

    std::vector<std::string> expected = {"START_PENDING cp0 acc0", "START_PENDING cp1 acc0",
                                         "ServiceStart"};
    if (throws) expected.push_back("event: Service failed on start: Invalid data type for 'Port'");
    // The manager learns that the service did not start (not a clean exit).
    expected.push_back("STOPPED cp0 acc7 exit1066/1");
    EXPECT_EQ(journal.lines(), expected);
    EXPECT_TRUE(controller.failed());
  }
}

// Controls arrive on another thread while the service runs, and are handled
// one at a time: a continue that arrives while a pause is still in
// StopServing waits for the pause to finish.
class BlockingHooks : public FakeHooks {
 public:
  // StopServing journals itself, then holds the calling thread until released is set or 5 s pass,
  // keeping the controller inside the pause.
  explicit BlockingHooks(Journal& journal) : FakeHooks(journal) {}
  void StopServing() override {
    FakeHooks::StopServing();
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return released; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

// The service main runs on its own thread, while the test posts controls from here and watches the
// journal to step through pause, continue and stop.
TEST(ServiceControl, ControlsFromAnotherThreadRunOneAtATime) {
  Journal journal;
  FakeScm scm(journal);
  BlockingHooks hooks(journal);
  ServiceController controller(hooks, scm);
  std::thread serviceMain([&] { controller.serviceMain(); });

  ASSERT_TRUE(journal.waitFor("RUNNING cp0 acc7"));
  controller.postControl(control::kPause);
  ASSERT_TRUE(journal.waitFor("StopServing"));
  controller.postControl(control::kContinue);
  // The 30 ms give a controller that wrongly ran controls side by side time to report
  // CONTINUE_PENDING; the 0 ms wait then only checks that it has not.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(journal.waitFor("CONTINUE_PENDING cp0 acc7", 0ms));
  {
    // released is set under the hooks' mutex so the waiting StopServing cannot miss it.
    std::lock_guard lock(hooks.mu);
    hooks.released = true;
  }
  hooks.cv.notify_all();
  ASSERT_TRUE(journal.waitFor("StartServing"));
  controller.postControl(control::kStop);
  // The stop ends serviceMain, so the join returns once STOPPED is reported.
  serviceMain.join();

  const std::vector<std::string> expected =
      concat(kStarted, {"StopServing", "PAUSE_PENDING cp0 acc7", "PAUSED cp0 acc7",
                        "CONTINUE_PENDING cp0 acc7", "RUNNING cp0 acc7", "StartServing",
                        "StopServing", "STOP_PENDING cp0 acc7", "STOPPED cp0 acc7"});
  EXPECT_EQ(journal.lines(), expected);
  // A control after the end is dropped, not queued for nobody.
  controller.postControl(control::kStop);
  EXPECT_EQ(journal.lines(), expected);
}

// The real host object behind the adapter: a Port stored as text makes
// StartServing throw, at the start and at a continue.
class LoopbackOnly : public platform::NetworkInfo {
 public:
  // The host's local IPv4 address is always loopback here.
  std::string localIPv4() override { return "127.0.0.1"; }
};

class HostControl : public ::testing::Test {
 protected:
  // Wires the real host to test doubles: the in-memory registry, a log file in the scratch
  // directory, event-log errors into the journal, and a device factory that returns null. The
  // other services are the system ones.
  HostControl()
      : host_(TCallerID_Service::Platform{
            registry_, platform::systemClock(), platform::systemLocale(), platform::systemGuids(),
            network_, platform::systemLibraryLoader(), platform::systemHttpClient(), queue_,
            dir_.file("CallerIDLog.txt"), [this](const std::string& e) { journal_.add(e); },
            // No device: the monitor's run ends at once.
            [] { return std::unique_ptr<DeviceApi>(); }}) {
    // Termination notifications need the main thread's loop running.
    mainThread_ = std::thread([this] { queue_.run(); });
    // ServiceCreate runs only after the main-thread loop has started.
    host_.ServiceCreate();
  }
  // Closing the queue lets run return, and the join in the destructor body ends the thread before
  // host_, queue_ and the other members are destroyed.
  ~HostControl() override {
    queue_.close();
    mainThread_.join();
  }

  // Members are built in declaration order, so registry_, network_, queue_, dir_ and journal_
  // exist before host_'s Platform is built from them; mainThread_ is started in the constructor
  // body.
  platform::MemoryRegistry registry_;
  LoopbackOnly network_;
  MainThreadQueue queue_;
  testing::TempDir dir_;
  Journal journal_;
  TCallerID_Service host_;
  std::thread mainThread_;
};

// A Port holding text instead of a number makes StartServing throw during the start. The service
// never reports RUNNING, and the server stays inactive.
TEST_F(HostControl, APortStoredAsTextFailsTheStart) {
  registry_.setText("Port", "x");
  FakeScm scm(journal_);
  HostHooks<TCallerID_Service> hooks(host_);
  ServiceController controller(hooks, scm);
  controller.serviceMain();
  EXPECT_EQ(journal_.lines(), (std::vector<std::string>{
                                  "START_PENDING cp0 acc0", "START_PENDING cp1 acc0",
                                  "event: Service failed on start: Invalid data type for 'Port'",
                                  "STOPPED cp0 acc7 exit1066/1"}));
  EXPECT_FALSE(host_.server().Active());
}

TEST_F(HostControl, AFailedContinueLeavesTheServicePausedUntilTheNextContinue) {
  registry_.setDword("Port", 0);  // any free port
  FakeScm scm(journal_);
  HostHooks<TCallerID_Service> hooks(host_);
  ServiceController controller(hooks, scm);
  std::thread serviceMain([&] { controller.serviceMain(); });

  ASSERT_TRUE(journal_.waitFor("RUNNING cp0 acc7"));
  // RUNNING goes with an active server, and PAUSED with an inactive one.
  EXPECT_TRUE(host_.server().Active());
  controller.postControl(control::kPause);
  ASSERT_TRUE(journal_.waitFor("PAUSED cp0 acc7"));
  EXPECT_FALSE(host_.server().Active());

  // Only the next continue sees the text Port; the pause already finished with a valid one.
  registry_.setText("Port", "x");
  controller.postControl(control::kContinue);
  ASSERT_TRUE(journal_.waitFor("event: Service failed on continue: Invalid data type for 'Port'"));
  // The number is back before the second continue, and the stop is queued right behind it, so the
  // controls run in that order.
  registry_.setDword("Port", 0);
  controller.postControl(control::kContinue);
  controller.postControl(control::kStop);
  serviceMain.join();

  // As with the fake hooks, the failing continue has already reported RUNNING when StartServing
  // throws, and it then goes back to PAUSED.
  EXPECT_EQ(journal_.lines(),
            concat(kStarted2(), {"PAUSE_PENDING cp0 acc7", "PAUSED cp0 acc7",
                                 "CONTINUE_PENDING cp0 acc7", "RUNNING cp0 acc7",
                                 "event: Service failed on continue: Invalid data type for 'Port'",
                                 "PAUSED cp0 acc7", "CONTINUE_PENDING cp0 acc7", "RUNNING cp0 acc7",
                                 "STOP_PENDING cp0 acc7", "STOPPED cp0 acc7"}));
  EXPECT_FALSE(host_.server().Active());
}
}  // namespace
}  // namespace callerid
