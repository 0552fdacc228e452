#include "service/ServerContainerUnit1.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "monitor/TThreadCallerID.h"
#include "platform/Files.h"
#include "uploaders/TThreadCallHistory.h"
#include "uploaders/TThreadStatus.h"
#include "web/HttpServer.h"
#include "web/WebApplication.h"

namespace callerid {

namespace {
// How often a destructor standing in for the main thread runs the end
// notifications that have arrived.
constexpr int64_t kStandInSliceMs = 10;
}  // namespace

TCallerID_Service::TCallerID_Service(Platform platform)
    : platform_(std::move(platform)),
      log_(platform_.clock, platform_.locale),
      config_(platform_.registry, log_, platform_.locale),
      eventSenders_(uploaderContext(),
                    [this](WorkerThread& ended) {
                      notifyOnMainThread([this, &ended] { OnEventThreadTerminate(ended); });
                    }),
      outbox_(
          uploaderContext(), platform_.guids,
          [this] {
            platform::MutexLock lock(threadsMu_);
            return outboxJournalPath_.empty() ? outboxJournalPath("") : outboxJournalPath_;
          },
          CallLogOutbox::Hooks{[this](std::string record, EventSinkSettings sink) {
                                 eventSenders_.submit(std::move(record), std::move(sink));
                               },
                               [this](std::shared_ptr<WorkerThread> worker) {
                                 return startOutboxWorker(std::move(worker));
                               }}) {}

TCallerID_Service::~TCallerID_Service() {
  std::vector<std::shared_ptr<WorkerThread>> running;
  {
    platform::MutexLock lock(threadsMu_);
    closing_ = true;
    for (const Started& started : started_) {
      if (auto worker = started.worker.lock()) running.push_back(std::move(worker));
    }
  }
  for (const auto& worker : running) worker->terminate();
  running.clear();  // each worker releases itself
  outbox_.close();
  eventSenders_.close();
  if (waitForWorkers(kDestroyWaitMs)) return;

  const std::string text =
      "TCallerID_Service destroyed while " + std::to_string(unendedWorkers().size()) +
      " worker thread(s) and " + std::to_string(eventSenders_.inFlight()) +
      " event sender(s) still run after " + std::to_string(kDestroyWaitMs) + " ms";
  if (platform_.reportError) platform_.reportError(text);
#ifndef NDEBUG
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
#else
  while (!waitForWorkers(kDestroyWaitMs)) {
  }
#endif
}

void TCallerID_Service::ServiceCreate() {
  log_.open(platform_.logPath);
  try {
    webApplication_ = std::make_unique<WebApplication>(state_, platform_.clock);
    FServer = std::make_unique<HttpServer>(
        [app = webApplication_.get()](const HttpRequest& request) { return app->handle(request); });
    models_.CallerIdModel = json::Object();
    models_.CallHistoryModel = json::Object();
    models_.serviceBlock = json::Object();
    // The reader logs the value as stored; the monitor uses the native path.
    state_.CallHistoryFilePath.set(platform::nativePath(config_.CallHistoryFilePath()));
    {
      platform::MutexLock lock(threadsMu_);
      outboxJournalPath_ = outboxJournalPath(state_.CallHistoryFilePath.get());
    }
    state_.StatusText.set("");
    state_.CallHistoryText.set("");
  } catch (const std::exception& e) {
    // The process goes on as after a complete creation; nobody is there to
    // answer, so the error goes to the platform's error report.
    if (platform_.reportError) platform_.reportError(e.what());
  }
  log_.write("Service Create : ");
}

void TCallerID_Service::ServiceStart(bool& Started) {
  StartServing();
  Started = true;
}

void TCallerID_Service::StartServing() {
  if (FServer->Active()) return;
  FServer->ClearBindings();
  const int32_t port = config_.Port();
  state_.ServerPort = port;
  FServer->SetDefaultPort(static_cast<uint16_t>(port & 0xFFFF));
  FServer->Activate();
  state_.ServiceStopping = false;
  // Durable mode: the backlog of an earlier run goes out now, before any
  // device connects. An outbox opened earlier in this process resumes.
  bool durable = false;
  try {
    durable = config_.CallLogDelivery() == 1;
  } catch (const ConfigurationError&) {
    // A value of the wrong type: the specified single attempt.
  }
  outbox_.start(durable);

  MonitorContext ctx{state_,
                     models_,
                     log_,
                     config_,
                     platform_.clock,
                     platform_.locale,
                     platform_.guids,
                     platform_.network,
                     *this,
                     platform_.bindDevice};
  if (!ctx.bindDevice) {
    ctx.bindDevice = [this] { return bindDeviceLibrary(platform_.libraries, DeviceLibrary, log_); };
  }
  auto monitor = std::make_shared<TThreadCallerID>(std::move(ctx));
  monitor->setOnTerminate([this](WorkerThread& sender) {
    notifyOnMainThread([this, &sender] { OnCallerIDTerminate(sender); });
  });
  {
    platform::MutexLock lock(threadsMu_);
    MonitorThread = monitor;
    track(monitor);  // a control call: the destructor cannot have begun
  }
  monitorEnd_ = monitor->endWatch();
  monitorStarted_ = true;
  // Before the monitor runs: its first publication (a device that connects
  // at the first poll) must never be overwritten by this text.
  state_.StatusText.set("initializing.");
  WorkerThread::start(monitor);
  log_.write("Service Start : ");
}

void TCallerID_Service::StopServing() {
  state_.ServiceStopping = true;
  outbox_.stop();
  webApplication_->TerminateAllSessions();
  FServer->Deactivate();
  FServer->ClearBindings();
  {
    platform::MutexLock lock(threadsMu_);
    if (auto t = MonitorThread.lock()) t->terminate();
    if (auto t = StatusThread.lock()) t->terminate();
    if (auto t = CallHistoryThread.lock()) t->terminate();
  }
  // The library may go only once the monitor has left it for good. The
  // monitor sees the termination request at the top of its next cycle; a
  // monitor stuck inside a library call is not waited for forever: its own
  // end notification unloads the library later.
  if ((!monitorStarted_ || monitorEnd_.waitForEnd(kMonitorStopWaitMs)) && DeviceLibrary.loaded()) {
    DeviceLibrary.unload(DeviceLibraryHandle::MarkNotLoaded::Always);
  }
  log_.write("Service Stop : ");
  log_.close();
}

void TCallerID_Service::OnCallerIDTerminate(WorkerThread& Sender) {
  {
    platform::MutexLock lock(threadsMu_);
    auto current = MonitorThread.lock();
    if (current.get() == &Sender) MonitorThread.reset();
    if (auto history = CallHistoryThread.lock()) {
      if (!history->terminateRequested()) history->terminate();
    }
    CallHistoryThread.reset();
  }
  if (DeviceLibrary.loaded()) DeviceLibrary.unload();
}

void TCallerID_Service::OnEventThreadTerminate(WorkerThread&) {
  log_.write("Service EventThread.Terminate : ");
}

void TCallerID_Service::notifyOnMainThread(std::function<void()> notify) {
  platform_.mainQueue.invokeAndWait(std::move(notify));
}

UploaderContext TCallerID_Service::uploaderContext() {
  return UploaderContext{state_, config_, log_, platform_.clock, platform_.http};
}

void TCallerID_Service::startEventSender(std::string record, const EventSinkSettings& sink) {
  if (sink.durable()) {
    outbox_.submit(std::move(record), sink);
  } else {
    eventSenders_.submit(std::move(record), sink);
  }
}

bool TCallerID_Service::startOutboxWorker(std::shared_ptr<WorkerThread> worker) {
  {
    platform::MutexLock lock(threadsMu_);
    if (!track(worker)) return false;
  }
  WorkerThread::start(std::move(worker));
  return true;
}

void TCallerID_Service::startStatusReporter(const std::string& statusBaseUrl,
                                            const std::string& serial) {
  auto reporter = std::make_shared<TThreadStatus>(uploaderContext(), statusBaseUrl, serial);
  {
    platform::MutexLock lock(threadsMu_);
    if (!track(reporter)) return;
    StatusThread = reporter;
  }
  WorkerThread::start(reporter);
}

void TCallerID_Service::startCallHistoryUploader(const std::string& callHistoryBaseUrl,
                                                 const std::string& serial) {
  auto uploader =
      std::make_shared<TThreadCallHistory>(uploaderContext(), callHistoryBaseUrl, serial);
  {
    platform::MutexLock lock(threadsMu_);
    if (!track(uploader)) return;
    CallHistoryThread = uploader;
  }
  WorkerThread::start(uploader);
}

bool TCallerID_Service::track(const std::shared_ptr<WorkerThread>& worker) {
  if (closing_) return false;
  std::erase_if(started_, [](const Started& started) { return started.end.ended(); });
  started_.push_back(Started{worker, worker->endWatch()});
  return true;
}

bool TCallerID_Service::waitForWorkers(int64_t ms) {
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
  MainThreadQueue& queue = platform_.mainQueue;
  while (true) {
    // Ending monitors and senders wait for their notification on the main
    // thread. With no other thread in the main loop, this thread is the one
    // that can run them; it looks again every slice.
    const bool standIn = !queue.runByAnotherThread();
    if (standIn) queue.runPending();
    const int64_t leftMs = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now())
               .count());
    const int64_t sliceMs = standIn ? std::min(leftMs, kStandInSliceMs) : leftMs;
    const std::vector<WorkerThread::EndWatch> running = unendedWorkers();
    if (running.empty()) {
      if (eventSenders_.waitUntilIdle(sliceMs)) return true;
    } else if (running.front().waitForEnd(sliceMs)) {
      continue;
    }
    if (leftMs == 0) return false;
  }
}

std::vector<WorkerThread::EndWatch> TCallerID_Service::unendedWorkers() const {
  platform::MutexLock lock(threadsMu_);
  std::vector<WorkerThread::EndWatch> running;
  for (const Started& started : started_) {
    if (!started.end.ended()) running.push_back(started.end);
  }
  return running;
}

std::shared_ptr<TThreadCallerID> TCallerID_Service::monitorThread() const {
  platform::MutexLock lock(threadsMu_);
  return MonitorThread.lock();
}

std::shared_ptr<TThreadStatus> TCallerID_Service::statusThread() const {
  platform::MutexLock lock(threadsMu_);
  return StatusThread.lock();
}

std::shared_ptr<TThreadCallHistory> TCallerID_Service::callHistoryThread() const {
  platform::MutexLock lock(threadsMu_);
  return CallHistoryThread.lock();
}

}  // namespace callerid
