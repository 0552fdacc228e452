// The host with the real HTTP stack and the simulated device under a
// call-log service that takes every connection and never answers, with
// events coming far faster than senders end: the process's descriptors and
// threads level off, GetStatus keeps answering, and once the service goes
// away every record made has been sent by a sender of its own.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <thread>
#include <tuple>
#include <utility>

#include "monitor/DeviceLibrary.h"
#include "platform/testing/MemoryRegistry.h"
#include "service/ServerContainerUnit1.h"
#include "tests/support/HttpTestClient.h"
#include "tests/support/MonitorFixture.h"
#include "tests/support/SimulatorLibrary.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"
#include "web/HttpServer.h"

namespace callerid {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Real time, but the monitor's 100 ms pause between polls is cut to a few
// milliseconds: a few hundred events a second from the simulator.
class FastPollClock : public platform::Clock {
 public:
  static constexpr int64_t kPauseMs = 4;
  platform::LocalDateTime localNow() override { return real_.localNow(); }
  int64_t monotonicMs() override { return real_.monotonicMs(); }
  bool sleepMs(int64_t ms, const platform::StopSignal* stop) override {
    return real_.sleepMs(std::min(ms, kPauseMs), stop);
  }

 private:
  platform::Clock& real_ = platform::systemClock();
};

// A call-log service on 127.0.0.1 that never answers: its listening socket
// is never accepted from, so the system completes every connection and the
// request waits there unread. Closing it resets them all.
class SilentCallLog {
 public:
  SilentCallLog() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentCallLog() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

size_t entries(const char* dir) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}
size_t openDescriptors() { return entries("/proc/self/fd"); }
size_t threads() { return entries("/proc/self/task"); }

size_t countLines(const std::string& text, const std::string& message) {
  size_t n = 0;
  for (size_t at = text.find("\r\n" + message); at != std::string::npos;
       at = text.find("\r\n" + message, at + 2))
    ++n;
  return n;
}

// The test's client shares the process's descriptors with the host: when
// it cannot even open a socket, the host could not accept one either.
bool getStatusAnswers(const testing::HttpTestClient& web) {
  try {
    const testing::HttpTestResponse status = web.get("/Dravolin/Pexar/CallerID/GetStatus");
    return status.status == 200 && status.body.find("SIM-LOAD-0001") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

const char* const kScenario =
    "device-connect serial=SIM-LOAD-0001\n"
    "idle 16\n"
    "repeat\n"
    "  line-disconnect 1\n"
    "  line-connect 1\n"
    "end\n";

// The process runs at the usual soft limit of 1,024 descriptors (or its
// own, if lower) for the test, as a host started by a shell would.
class UsualDescriptorLimit {
 public:
  UsualDescriptorLimit() {
    restore_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    if (!restore_) return;
    rlimit usual = saved_;
    usual.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &usual);
  }
  ~UsualDescriptorLimit() {
    if (restore_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  bool restore_ = false;
};

class EventSenderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string library = testing::simulatorDirectory() + "/" + deviceLibraryFileName();
    ASSERT_TRUE(fs::exists(library)) << library << " missing: build the DllOrvaneCaller target";
    dir.write("load.sim", kScenario);
    ::setenv("ORVANE_SIM_SCENARIO", dir.file("load.sim").c_str(), 1);
    dir.write("CallerIDLog.txt", "");
    registry.setDword("Port", 0);
    registry.setText("CallLogBaseURL", callLog.baseUrl());
    registry.setText("CallLogResource", "EVENTS");
    registry.setDword("CallLogTimeout", 60);
    mainThread = std::thread([this] { mainQueue.run(); });
    service = std::make_unique<TCallerID_Service>(TCallerID_Service::Platform{
        registry, clock, locale, guids, network, loader, platform::systemHttpClient(), mainQueue,
        dir.file("CallerIDLog.txt"), nullptr, nullptr});
    service->ServiceCreate();
  }
  void TearDown() override {
    if (service) {
      // Without a call-log service the senders end at once; the host waits
      // for those still running when it is destroyed.
      callLog.close();
      EXPECT_TRUE(service->eventSenders().waitUntilIdle(20000));
      service->StopServing();
      service.reset();
    }
    mainQueue.close();
    if (mainThread.joinable()) mainThread.join();
    ::unsetenv("ORVANE_SIM_SCENARIO");
  }

  // The device's record count (the connect and one per line event) and
  // the senders' end lines, from the diagnostic log.
  std::pair<size_t, size_t> recordsAndEnds() const {
    const std::string log = dir.read("CallerIDLog.txt");
    return {1 + countLines(log, "Service GetLineDisconnect OK :") +
                countLines(log, "Service GetLineConnect OK :"),
            countLines(log, "Service EventThread.Terminate : ")};
  }

  UsualDescriptorLimit limit;
  testing::TempDir dir;
  SilentCallLog callLog;
  platform::MemoryRegistry registry;
  FastPollClock clock;
  platform::Locale locale{fixedTestFormats()};
  SequentialGuids guids;
  FixedNetworkInfo network{"127.0.0.1"};
  testing::BuildDirectoryLoader loader{testing::simulatorDirectory()};
  MainThreadQueue mainQueue;
  std::thread mainThread;
  std::unique_ptr<TCallerID_Service> service;
};

TEST_F(EventSenderLoad, ASilentCallLogServiceNeitherExhaustsTheProcessNorStopsGetStatus) {
  const size_t fdsBefore = openDescriptors();
  const size_t threadsBefore = threads();
  service->StartServing();
  const testing::HttpTestClient web(service->server().BoundPort());

  // Two and a half seconds at a hundred and more events a second: many
  // times the senders allowed at once, none of which ends on its own.
  size_t maxFds = 0, maxThreads = 0, maxQueued = 0, maxInFlight = 0, unanswered = 0, samples = 0;
  const auto end = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    maxFds = std::max(maxFds, openDescriptors());
    maxThreads = std::max(maxThreads, threads());
    maxQueued = std::max(maxQueued, service->eventSenders().queued());
    maxInFlight = std::max(maxInFlight, service->eventSenders().inFlight());
    if (!getStatusAnswers(web)) ++unanswered;
    ++samples;
  }
  std::printf(
      "descriptors %zu -> max %zu, threads %zu -> max %zu, senders at once max %zu, "
      "records waiting max %zu, GetStatus unanswered %zu of %zu\n",
      fdsBefore, maxFds, threadsBefore, maxThreads, maxInFlight, maxQueued, unanswered, samples);
  EXPECT_EQ(unanswered, 0u) << "of " << samples << " GetStatus calls";
  EXPECT_EQ(maxInFlight, EventSenderQueue::kMaxInFlight);
  EXPECT_GE(maxQueued, 2 * EventSenderQueue::kMaxInFlight) << "the load never exceeded the bound";
  // 64 senders, each with a thread and a few descriptors, beside the
  // HTTP server's and the monitor's own.
  EXPECT_LE(maxThreads, threadsBefore + EventSenderQueue::kMaxInFlight + 16);
  EXPECT_LE(maxFds, fdsBefore + 4 * EventSenderQueue::kMaxInFlight + 16);

  // The device falls silent (a changed scenario plays anew, here nothing),
  // then the call-log service goes away: its connections are reset and the
  // waiting records are refused at once.
  dir.write("load.sim", "idle 1000000000\n");
  std::this_thread::sleep_for(50ms);
  callLog.close();
  ASSERT_TRUE(service->eventSenders().waitUntilIdle(20000));
  EXPECT_LE(openDescriptors(), fdsBefore + 16);  // every sender let go of its descriptors

  // Every record made was handed to a sender of its own (the last end
  // lines may still be on their way to the log); none had to be dropped.
  size_t records = 0, ends = 0;
  testing::waitFor(
      [&] {
        std::tie(records, ends) = recordsAndEnds();
        return ends == records;
      },
      5s, 10ms);
  EXPECT_EQ(ends, records);
  EXPECT_EQ(countLines(dir.read("CallerIDLog.txt"), EventSenderQueue::kDroppedLine), 0u);
}

}  // namespace
}  // namespace callerid
