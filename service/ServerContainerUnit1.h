#pragma once
// The service object: the frame of the process. It creates the shared
// objects once per process, starts the local HTTP server and the device
// monitor when the service starts or continues, stops them when it stops or
// pauses, and receives the termination notifications of the monitor thread
// and of every event sender.
//
// Threads: ServiceCreate and the termination notifications run on the main
// thread (notifications through `mainQueue`, one at a time); ServiceStart,
// StartServing and StopServing on the service's control thread, one control
// at a time. Worker threads release themselves; the three thread references
// are weak, so an ended worker is never touched.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "monitor/DeviceApi.h"
#include "monitor/DeviceLibrary.h"
#include "monitor/Models.h"
#include "service/core/WorkerLauncher.h"
#include "platform/Clock.h"
#include "platform/DynamicLibrary.h"
#include "platform/Guid.h"
#include "platform/HttpClient.h"
#include "platform/Locale.h"
#include "platform/NetworkInfo.h"
#include "platform/Registry.h"
#include "service/core/Configuration.h"
#include "service/core/DiagnosticLog.h"
#include "service/core/MainThreadQueue.h"
#include "service/core/SharedState.h"
#include "service/core/WorkerThread.h"
#include "uploaders/EventSenderQueue.h"
#include "uploaders/UploaderContext.h"

namespace callerid {

class HttpServer;
class WebApplication;
class TThreadCallerID;
class TThreadStatus;
class TThreadCallHistory;

class TCallerID_Service : private WorkerLauncher {
 public:
  // What the service runs on. Production passes the system objects;
  // tests pass fakes.
  struct Platform {
    platform::Registry& registry;
    platform::Clock& clock;
    platform::Locale& locale;
    platform::GuidSource& guids;
    platform::NetworkInfo& network;
    platform::LibraryLoader& libraries;
    platform::HttpClient& http;
    MainThreadQueue& mainQueue;
    // Native path of the diagnostic log ("c:\CallerIDLog.txt" mapped).
    std::string logPath;
    // Reports an error that has no caller to go to (the event log on
    // Windows, stderr/syslog on Linux).
    std::function<void(const std::string&)> reportError;
    // Tests replace the device library with a fake; empty = the real one.
    std::function<std::unique_ptr<DeviceApi>()> bindDevice;
  };

  explicit TCallerID_Service(Platform platform);
  ~TCallerID_Service() override;

  // Runs once on the main thread while the service object is created.
  void ServiceCreate();
  // The service layer's start notification: StartServing, then Started.
  void ServiceStart(bool& Started);
  // Control thread. Errors (a Port of the wrong type, a port in use) throw
  // to the service layer.
  void StartServing();
  void StopServing();

  // Main thread, when the monitor's run / an event sender has ended.
  void OnCallerIDTerminate(WorkerThread& Sender);
  void OnEventThreadTerminate(WorkerThread& Sender);

  SharedState& state() { return state_; }
  DiagnosticLog& log() { return log_; }
  Configuration& configuration() { return config_; }
  HttpServer& server() { return *FServer; }
  bool deviceLibraryLoaded() const { return DeviceLibrary.loaded(); }
  // The current monitor, if it is still running (tests, diagnostics).
  std::shared_ptr<TThreadCallerID> monitorThread() const;
  std::shared_ptr<TThreadStatus> statusThread() const;
  std::shared_ptr<TThreadCallHistory> callHistoryThread() const;
  // The event senders running and the records waiting for one.
  const EventSenderQueue& eventSenders() const { return eventSenders_; }

  // How long StopServing waits for the monitor to leave the device library
  // before it gives up unloading it (the monitor's end unloads it later).
  static constexpr int64_t kMonitorStopWaitMs = 5000;

 private:
  // WorkerLauncher: how the monitor starts the uploaders.
  void startEventSender(std::string record, const EventSinkSettings& sink) override;
  void startStatusReporter(const std::string& statusBaseUrl, const std::string& serial) override;
  void startCallHistoryUploader(const std::string& callHistoryBaseUrl,
                                const std::string& serial) override;
  // Runs `notify` on the main thread and waits for it (ending worker side).
  void notifyOnMainThread(std::function<void()> notify);
  UploaderContext uploaderContext();

  Platform platform_;
  SharedState state_;
  DiagnosticLog log_;
  Configuration config_;
  // The web application the server answers with; made with FServer and
  // declared before it, so the server (and every request in it) ends first.
  std::unique_ptr<WebApplication> webApplication_;
  std::unique_ptr<HttpServer> FServer;
  MonitorModels models_;
  DeviceLibraryHandle DeviceLibrary;

  mutable std::mutex threadsMu_;  // guards the three references below
  std::weak_ptr<TThreadCallerID> MonitorThread;
  std::weak_ptr<TThreadStatus> StatusThread;
  std::weak_ptr<TThreadCallHistory> CallHistoryThread;
  WorkerThread::EndWatch monitorEnd_;  // the last monitor started; control thread only
  bool monitorStarted_ = false;        // control thread only
  // Records from the monitor go out through here; it outlives the service's
  // stops (running and waiting records are still sent after a stop).
  EventSenderQueue eventSenders_;
};

}  // namespace callerid
