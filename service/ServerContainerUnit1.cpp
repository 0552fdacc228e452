#include "service/ServerContainerUnit1.h"

#include <exception>

#include "monitor/TThreadCallerID.h"
#include "platform/Files.h"
#include "uploaders/TThreadCallHistory.h"
#include "uploaders/TThreadStatus.h"
#include "web/HttpServer.h"
#include "web/WebApplication.h"

namespace callerid {

TCallerID_Service::TCallerID_Service(Platform platform)
    : platform_(std::move(platform)),
      log_(platform_.clock, platform_.locale),
      config_(platform_.registry, log_, platform_.locale),
      eventSenders_(uploaderContext(), [this](WorkerThread& ended) {
        notifyOnMainThread([this, &ended] { OnEventThreadTerminate(ended); });
      }) {}

TCallerID_Service::~TCallerID_Service() = default;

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
    ctx.bindDevice = [this] {
      return bindDeviceLibrary(platform_.libraries, DeviceLibrary, log_);
    };
  }
  auto monitor = std::make_shared<TThreadCallerID>(std::move(ctx));
  monitor->setOnTerminate([this](WorkerThread& sender) {
    notifyOnMainThread([this, &sender] { OnCallerIDTerminate(sender); });
  });
  {
    std::lock_guard lock(threadsMu_);
    MonitorThread = monitor;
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
  webApplication_->TerminateAllSessions();
  FServer->Deactivate();
  FServer->ClearBindings();
  {
    std::lock_guard lock(threadsMu_);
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
    std::lock_guard lock(threadsMu_);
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
  eventSenders_.submit(std::move(record), sink);
}

void TCallerID_Service::startStatusReporter(const std::string& statusBaseUrl,
                                            const std::string& serial) {
  auto reporter = std::make_shared<TThreadStatus>(uploaderContext(), statusBaseUrl, serial);
  {
    std::lock_guard lock(threadsMu_);
    StatusThread = reporter;
  }
  WorkerThread::start(reporter);
}

void TCallerID_Service::startCallHistoryUploader(const std::string& callHistoryBaseUrl,
                                                 const std::string& serial) {
  auto uploader =
      std::make_shared<TThreadCallHistory>(uploaderContext(), callHistoryBaseUrl, serial);
  {
    std::lock_guard lock(threadsMu_);
    CallHistoryThread = uploader;
  }
  WorkerThread::start(uploader);
}

std::shared_ptr<TThreadCallerID> TCallerID_Service::monitorThread() const {
  std::lock_guard lock(threadsMu_);
  return MonitorThread.lock();
}

std::shared_ptr<TThreadStatus> TCallerID_Service::statusThread() const {
  std::lock_guard lock(threadsMu_);
  return StatusThread.lock();
}

std::shared_ptr<TThreadCallHistory> TCallerID_Service::callHistoryThread() const {
  std::lock_guard lock(threadsMu_);
  return CallHistoryThread.lock();
}

}  // namespace callerid
