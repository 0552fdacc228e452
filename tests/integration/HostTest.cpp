// The host object end to end with real sockets and a device library stand-in
// whose entry points are plain functions: the lines of start, pause, continue
// and stop in their order, the port rules, and that the library is unloaded
// once per load and never while the monitor is inside it, that a device
// that connects at the first poll is never hidden behind "initializing.",
// and that no worker outlives the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "monitor/TThreadCallerID.h"
#include "platform/DeviceAbi.h"
#include "platform/Mutex.h"
#include "platform/testing/MemoryRegistry.h"
#include "platform/testing/ScriptedHttpClient.h"
#include "service/ServerContainerUnit1.h"
#include "tests/support/FakeDevice.h"
#include "tests/support/HttpTestClient.h"
#include "tests/support/MonitorFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"
#include "uploaders/CallLogOutbox.h"
#include "uploaders/OutboxJournal.h"
#include "uploaders/TThreadCallHistory.h"
#include "uploaders/TThreadStatus.h"
#include "web/HttpServer.h"

namespace callerid {
namespace {

// --- A device library made of functions in this file ----------------------

struct LibraryState {
  std::atomic<int> loads{0};
  std::atomic<int> unloads{0};
  std::atomic<int> inside{0};  // calls in progress
  std::atomic<bool> unloadedWhileInside{false};
  std::atomic<bool> holdPoll{false};  // GetNewAnswer waits while set
  std::atomic<bool> pollHeld{false};  // a poll is waiting now
  std::atomic<int> polls{0};
};
LibraryState lib;

struct Inside {
  Inside() { ++lib.inside; }
  ~Inside() { --lib.inside; }
};

extern "C" {
unsigned char ORVANE_API FakeGetNewAnswer(char*) {
  Inside in;
  ++lib.polls;
  for (int i = 0; i < 5000 && lib.holdPoll; ++i) {
    lib.pollHeld = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  lib.pollHeld = false;
  return 0;
}
int ORVANE_API FakeLine2(short*, short*) {
  Inside in;
  return 0;
}
int ORVANE_API FakeLine3(short*, short*, short*) {
  Inside in;
  return 0;
}
int ORVANE_API FakeLineText(short*, short*, char*) {
  Inside in;
  return 0;
}
int ORVANE_API FakeDeviceConnect(short*, short*, short*) {
  Inside in;
  return 0;
}
int ORVANE_API FakeDeviceDisConnect(short*) {
  Inside in;
  return 0;
}
int ORVANE_API FakeWide(OrvaneWide* out) {
  Inside in;
  *out = platform::makeWideOut(u"1.0");
  return 0;
}
}

class FunctionLibrary : public platform::DynamicLibrary {
 public:
  FunctionLibrary() { ++lib.loads; }
  ~FunctionLibrary() override { unload(); }
  void* symbol(const char* name) override {
    if (!loaded_) return nullptr;
    const std::string n = name;
    if (n == "GetNewAnswer") return reinterpret_cast<void*>(&FakeGetNewAnswer);
    if (n == "GetAnswer" || n == "GetHockOff" || n == "GetLineDisconnect")
      return reinterpret_cast<void*>(&FakeLine2);
    if (n == "GetHockOn" || n == "GetRing" || n == "GetMissedCall")
      return reinterpret_cast<void*>(&FakeLine3);
    if (n == "GetCallerID" || n == "GetDialNumber2") return reinterpret_cast<void*>(&FakeLineText);
    if (n == "GetDeviceConnect") return reinterpret_cast<void*>(&FakeDeviceConnect);
    if (n == "GetDeviceDisConnect") return reinterpret_cast<void*>(&FakeDeviceDisConnect);
    return reinterpret_cast<void*>(&FakeWide);  // the five Wide outs
  }
  bool unload() override {
    if (!loaded_) return true;
    loaded_ = false;
    ++lib.unloads;
    if (lib.inside > 0) lib.unloadedWhileInside = true;
    return true;
  }
  bool loaded() const override { return loaded_; }

 private:
  bool loaded_ = true;
};

class FunctionLoader : public platform::LibraryLoader {
 public:
  std::atomic<bool> available{true};
  std::unique_ptr<platform::DynamicLibrary> load(const std::string&) override {
    if (!available) return nullptr;
    return std::make_unique<FunctionLibrary>();
  }
};

// --- Fixture --------------------------------------------------------------

uint16_t freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

class HostTest : public ::testing::Test {
 protected:
  HostTest() {
    lib.loads = lib.unloads = lib.inside = lib.polls = 0;
    lib.unloadedWhileInside = lib.holdPoll = lib.pollHeld = false;
    registry.setDword("Port", 0);  // the system picks a free port
    dir.write("CallerIDLog.txt", "");
    mainThread = std::thread([this] { queue.run(); });
  }
  ~HostTest() override {
    queue.close();
    mainThread.join();
  }

  std::unique_ptr<TCallerID_Service> makeService(
      platform::Clock& clock = platform::systemClock(),
      std::function<std::unique_ptr<DeviceApi>()> bindDevice = nullptr,
      platform::HttpClient& http = platform::systemHttpClient()) {
    return std::make_unique<TCallerID_Service>(TCallerID_Service::Platform{
        registry, clock, locale, guids, network, loader, http, queue, dir.file("CallerIDLog.txt"),
        [this](const std::string& e) { errors.push_back(e); }, std::move(bindDevice)});
  }

  // The log's lines with their times cut off.
  std::vector<std::string> logMessages() {
    std::vector<std::string> out;
    std::string text = dir.read("CallerIDLog.txt");
    for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
      std::string line = text.substr(start, end - start);
      // Timed lines end in HH:mm:ss (fixed test locale).
      if (line.size() >= 8 && line[line.size() - 3] == ':' && line[line.size() - 6] == ':')
        line.resize(line.size() - 8);
      out.push_back(line);
    }
    return out;
  }

  platform::MemoryRegistry registry;
  platform::Locale locale{fixedTestFormats()};
  SequentialGuids guids;
  FixedNetworkInfo network{"127.0.0.1"};
  FunctionLoader loader;
  MainThreadQueue queue;
  std::thread mainThread;
  testing::TempDir dir;
  std::vector<std::string> errors;
};

TEST_F(HostTest, StartPauseContinueStopWriteTheirLinesInOrder) {
  auto service = makeService();
  service->ServiceCreate();
  EXPECT_EQ(logMessages(),
            (std::vector<std::string>{"Service CallHistoryFilePath = : ", "Service Create : "}));
  EXPECT_EQ(service->state().StatusText.get(), "");

  bool started = false;
  service->ServiceStart(started);
  EXPECT_TRUE(started);
  EXPECT_TRUE(service->server().Active());
  EXPECT_EQ(service->state().StatusText.get(), "initializing.");
  ASSERT_TRUE(testing::waitFor([&] { return lib.polls >= 2; }));
  EXPECT_TRUE(service->deviceLibraryLoaded());

  service->StopServing();  // pause
  EXPECT_FALSE(service->server().Active());
  EXPECT_FALSE(service->deviceLibraryLoaded());
  EXPECT_EQ(lib.unloads, 1);
  auto lines = logMessages();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{
                "Service CallHistoryFilePath = : ", "Service Create : ", "Service Port : "}));
  EXPECT_EQ(lines.back(), "Service Stop : ");
  // The monitor's first lines race with "Service Start : " but keep their own order.
  auto pos = [&](const std::string& s) {
    return std::find(lines.begin(), lines.end(), s) - lines.begin();
  };
  EXPECT_LT(pos("Service Start : "), static_cast<long>(lines.size()) - 1);
  EXPECT_LT(pos("Service TThreadCallerID.Execute : "), pos("Service DLL Access OK : "));
  EXPECT_LT(pos("Service DLL Access OK : "), static_cast<long>(lines.size()) - 1);

  const size_t linesAtPause = lines.size();
  service->StartServing();  // continue: a fresh run, and the log stays closed
  EXPECT_TRUE(service->server().Active());
  EXPECT_EQ(service->state().StatusText.get(), "initializing.");
  ASSERT_TRUE(testing::waitFor([&] { return lib.loads == 2 && service->deviceLibraryLoaded(); }));
  service->StopServing();
  service->StopServing();  // a second stop finds every thread ended: harmless
  EXPECT_EQ(lib.loads, 2);
  EXPECT_EQ(lib.unloads, 2);
  EXPECT_FALSE(lib.unloadedWhileInside);
  EXPECT_EQ(logMessages().size(), linesAtPause);
  EXPECT_TRUE(errors.empty());
}

TEST_F(HostTest, LibraryIsUnloadedOnlyAfterTheMonitorLeftIt) {
  auto service = makeService();
  service->ServiceCreate();
  bool started = false;
  service->ServiceStart(started);
  lib.holdPoll = true;
  ASSERT_TRUE(testing::waitFor([&] { return lib.pollHeld.load(); }));
  std::thread releaser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lib.holdPoll = false;
  });
  service->StopServing();  // the monitor is inside GetNewAnswer right now
  releaser.join();
  EXPECT_EQ(lib.unloads, 1);
  EXPECT_FALSE(lib.unloadedWhileInside);
  EXPECT_FALSE(service->deviceLibraryLoaded());
  EXPECT_EQ(service->monitorThread(), nullptr);
}

TEST_F(HostTest, AMonitorThatCannotBindEndsAndIsUnloadedByItsEnd) {
  loader.available = false;
  auto service = makeService();
  service->ServiceCreate();
  bool started = false;
  service->ServiceStart(started);
  ASSERT_TRUE(testing::waitFor([&] { return service->monitorThread() == nullptr; }));
  EXPECT_TRUE(service->server().Active());  // the web side keeps serving
  service->StopServing();
  auto lines = logMessages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Service DLL Access Error : "), lines.end());
  EXPECT_EQ(lines.back(), "Service Stop : ");
}

TEST_F(HostTest, PortRules) {
  // Above 65535: the listener takes the low 16 bits, ServerPort keeps it all.
  const uint16_t port = freePort();
  registry.setDword("Port", 65536 + port);
  auto service = makeService();
  service->ServiceCreate();
  service->StartServing();
  EXPECT_EQ(service->state().ServerPort.load(), 65536 + port);
  EXPECT_EQ(service->server().BoundPort(), port);
  service->StartServing();  // already active: nothing at all
  service->StopServing();

  // Stored as text: the start fails with the reader's error; nothing starts.
  registry.setText("Port", "13647");
  auto second = makeService();
  second->ServiceCreate();
  EXPECT_THROW(second->StartServing(), ConfigurationError);
  EXPECT_FALSE(second->server().Active());
  EXPECT_EQ(second->monitorThread(), nullptr);
  EXPECT_EQ(second->state().StatusText.get(), "");

  // In use: activation fails and the error reaches the caller.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = 0;
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  registry.setDword("Port", ntohs(a.sin_port));
  auto third = makeService();
  third->ServiceCreate();
  EXPECT_THROW(third->StartServing(), std::runtime_error);
  EXPECT_FALSE(third->server().Active());
  EXPECT_EQ(third->monitorThread(), nullptr);
  ::close(blocker);
}

// The host owns the web application and ends its REST sessions when it
// stops serving: an id from before a pause is refused after the continue,
// and a request without one gets a new session.
TEST_F(HostTest, StoppingEndsTheRestSessions) {
  auto service = makeService();
  service->ServiceCreate();
  service->StartServing();
  const std::string path = "/Dravolin/Pexar/CallerID/GetStatus";
  const testing::HttpTestResponse first =
      testing::HttpTestClient(service->server().BoundPort()).get(path);
  ASSERT_EQ(first.status, 200);
  const std::string pragma = first.header("Pragma").value_or("");
  ASSERT_EQ(pragma.rfind("dssession=", 0), 0u) << pragma;
  const std::string id = pragma.substr(10, pragma.find(',') - 10);
  EXPECT_EQ(testing::HttpTestClient(service->server().BoundPort()).get(path + "?sid=" + id).status,
            200);

  service->StopServing();
  service->StartServing();
  const testing::HttpTestClient client(service->server().BoundPort());
  const testing::HttpTestResponse stale = client.get(path + "?sid=" + id);
  EXPECT_EQ(stale.status, 403);
  EXPECT_EQ(stale.reason, "Session has expired");
  EXPECT_EQ(client.get(path).status, 200);
  service->StopServing();
  EXPECT_TRUE(errors.empty());
}

// The real clock, counting the sleeps begun: the monitor's first sleep
// begins right after its first poll has been handled and published.
class SleepCountingClock : public platform::Clock {
 public:
  platform::LocalDateTime localNow() override { return real_.localNow(); }
  int64_t monotonicMs() override { return real_.monotonicMs(); }
  bool sleepMs(int64_t ms, const platform::StopSignal* stop) override {
    ++sleeps;
    return real_.sleepMs(ms, stop);
  }
  std::atomic<int> sleeps{0};

 private:
  platform::Clock& real_ = platform::systemClock();
};

TEST_F(HostTest, ADeviceConnectedAtTheFirstPollIsNeverHiddenByInitializing) {
  // The monitor publishes the device as soon as its first poll reports the
  // connect, so "initializing." must already be in place when it polls, or
  // it lands on top of the device and stays until the next line event.
  // Many fast starts, with readers of StatusText (GetStatus, the monitor
  // page) running meanwhile; a start that sets the text after starting the
  // monitor loses this race now and then.
  SleepCountingClock clock;
  FakeDevice device;
  auto service = makeService(clock, [&device] { return device.api(); });
  service->ServiceCreate();
  std::atomic<int> firstPollsSeeingOtherText{0};
  std::atomic<bool> firstPoll{false};
  device.onPoll([&] {
    if (firstPoll.exchange(false) && service->state().StatusText.get() != "initializing.")
      ++firstPollsSeeingOtherText;
  });
  struct Readers {
    std::atomic<bool> reading{true};
    std::vector<std::thread> threads;
    ~Readers() {
      reading = false;
      for (auto& t : threads) t.join();
    }
  } readers;
  for (int i = 0; i < 2; ++i) {
    readers.threads.emplace_back([&] {
      while (readers.reading) (void)service->state().StatusText.get();
    });
  }

  for (int run = 0; run < 50; ++run) {
    device.push(9);  // the connect, answered by the very first poll
    firstPoll = true;
    const int sleepsBefore = clock.sleeps;
    service->StartServing();
    const bool cycled = testing::waitFor([&] { return clock.sleeps > sleepsBefore; });
    const std::string status = service->state().StatusText.get();
    service->StopServing();
    ASSERT_TRUE(cycled) << "run " << run;
    ASSERT_NE(status.find("\"Serial\":\"SN-4711\""), std::string::npos)
        << "run " << run << " shows " << status;
  }
  EXPECT_EQ(firstPollsSeeingOtherText, 0);
  EXPECT_TRUE(errors.empty());
}

// The uploaders' peers: the status and call-history services answer at
// once; the call-log service holds every post until releaseCallLog().
class HeldCallLogPeers {
 public:
  HeldCallLogPeers() {
    http.setHandler([this](const platform::HttpRequest& request, size_t) -> platform::HttpResult {
      platform::MutexLock lock(mu_);
      const bool callLog = request.url.rfind(kCallLog, 0) == 0;
      if (callLog) ++callLogPosts_;
      if (request.url.rfind(kStatus, 0) == 0) ++statusPosts_;
      if (request.url.rfind(kHistory, 0) == 0) ++historyPosts_;
      cv_.notify_all();
      while (callLog && !released_) cv_.wait(lock.native());
      return platform::HttpAnswer{200, "", ""};
    });
  }
  // Waits until a call-log post is held and the other two services have
  // had a post each.
  bool waitForEveryUploader() {
    platform::MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (callLogPosts_ < 1 || statusPosts_ < 1 || historyPosts_ < 1) {
      if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) return false;
    }
    return true;
  }
  void releaseCallLog() {
    platform::MutexLock lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  static constexpr const char* kStatus = "http://status.test";
  static constexpr const char* kHistory = "http://history.test";
  static constexpr const char* kCallLog = "http://calllog.test";
  platform::ScriptedHttpClient http;

 private:
  platform::Mutex mu_;
  std::condition_variable cv_;
  int callLogPosts_ GUARDED_BY(mu_) = 0;
  int statusPosts_ GUARDED_BY(mu_) = 0;
  int historyPosts_ GUARDED_BY(mu_) = 0;
  bool released_ GUARDED_BY(mu_) = false;
};

TEST_F(HostTest, NoWorkerOutlivesTheHost) {
  // Destroyed while everything runs: the monitor polling, a status reporter
  // and a call-history uploader waiting out an hour, and an event sender
  // whose post the call log holds until the host has asked its workers to
  // end (or, from a host that does not wait, until the host is gone). A
  // worker still running after the destructor has returned uses freed
  // memory (AddressSanitizer reports it). Destroyed on a thread of its own
  // while the main loop runs, and on the main thread itself, whose loop the
  // ending workers' notifications wait for.
  registry.setText("StatusBaseURL", HeldCallLogPeers::kStatus);
  registry.setDword("StatusInterval", 3600);
  registry.setText("CallHistoryBaseURL", HeldCallLogPeers::kHistory);
  registry.setDword("CallHistoryInterval", 3600);
  registry.setText("CallLogBaseURL", HeldCallLogPeers::kCallLog);
  registry.setText("CallLogResource", "EVENTS");
  for (const bool onMainThread : {false, true}) {
    SCOPED_TRACE(onMainThread ? "destroyed on the main thread" : "destroyed on another thread");
    dir.write("CallerIDLog.txt", "");
    HeldCallLogPeers peers;
    FakeDevice device;
    device.push(9);  // the connect starts the uploaders and makes a record
    auto service = makeService(
        platform::systemClock(), [&device] { return device.api(); }, peers.http);
    // A case that fails half-way lets the post go before the host waits for it.
    struct Release {
      HeldCallLogPeers& peers;
      ~Release() { peers.releaseCallLog(); }
    } releaseOnExit{peers};
    service->ServiceCreate();
    service->StartServing();
    ASSERT_TRUE(peers.waitForEveryUploader());
    const std::vector<WorkerThread::EndWatch> ends{service->monitorThread()->endWatch(),
                                                   service->statusThread()->endWatch(),
                                                   service->callHistoryThread()->endWatch()};
    const WorkerThread::EndWatch statusEnd = ends[1];
    auto allEnded = [&ends] {
      return std::all_of(ends.begin(), ends.end(), [](const auto& end) { return end.ended(); });
    };
    auto senderEnds = [this] {
      const auto lines = logMessages();
      return std::count(lines.begin(), lines.end(), "Service EventThread.Terminate : ");
    };

    std::atomic<bool> hostGone{false};
    std::thread callLogAnswers([&] {
      // The status reporter ends only when it is asked to.
      testing::waitFor([&] { return statusEnd.ended() || hostGone; }, std::chrono::seconds(10));
      peers.releaseCallLog();
    });
    if (onMainThread) {
      queue.invokeAndWait([&service] { service.reset(); });
    } else {
      service.reset();
    }
    hostGone = true;
    EXPECT_TRUE(allEnded());
    EXPECT_EQ(senderEnds(), 1) << "the sender and its end notification ran before the host went";
    callLogAnswers.join();
    // A host that returned early left its workers running on freed memory:
    // let them get there now rather than in the next case.
    testing::waitFor([&] { return allEnded() && senderEnds() == 1; });
  }
}

TEST_F(HostTest, DurableModeSendsTheJournalsBacklogFirstThenTheNewRecordsThroughTheOutbox) {
  // A backlog from an earlier run beside the history file, then a device
  // that connects (one more record): both go out through the outbox, the
  // old one first, and the host waits for the delivery thread when it goes.
  registry.setDword("CallLogDelivery", 1);
  registry.setText("CallLogBaseURL", "http://calllog.test");
  registry.setText("CallLogResource", "EVENTS");
  registry.setText("CallHistoryFilePath", dir.file("history.json"));
  dir.write(OutboxJournal::kFileName,
            encodeJournalHeader(41) + encodeJournalRecord({41, "OLD-GUID", 0, "http://calllog.test",
                                                           "EVENTS", 5, "{\"old\" : \"1\"}"}));
  platform::ScriptedHttpClient http;
  FakeDevice device;
  device.push(9);
  auto service = makeService(
      platform::systemClock(), [&device] { return device.api(); }, http);
  EXPECT_FALSE(service->outboxStats().has_value());  // nothing opened before a start
  service->ServiceCreate();
  service->StartServing();
  ASSERT_TRUE(testing::waitFor([&] {
    return http.count() >= 2 && service->outboxStats() && service->outboxStats()->depth == 0;
  }));
  const std::vector<platform::HttpRequest> sent = http.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, "{\"old\" : \"1\"}");
  EXPECT_NE(sent[1].body.find("DeviceConnect"), std::string::npos);
  auto line = [](const platform::HttpRequest& r, const std::string& name) {
    for (const auto& h : r.headers) {
      if (h.name == name) return h.value;
    }
    return std::string();
  };
  EXPECT_EQ(line(sent[0], kSequenceHeader), "41");
  EXPECT_EQ(line(sent[1], kSequenceHeader), "42");
  EXPECT_EQ(line(sent[0], kIdempotencyKeyHeader), "OLD-GUID");
  service->StopServing();
  const std::vector<std::string> lines = logMessages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Service CallLog Outbox Recovered 1 records : "),
            lines.end());
  // No event sender thread ran.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "Service EventThread.Terminate : "), lines.end());
  service.reset();
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace callerid
