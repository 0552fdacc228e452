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
//
// Lifetime. The caller owns the objects named in Platform and keeps them
// until the host is gone; the host owns everything else its workers use
// (shared state, log, configuration, server, models, device library
// handle, event-sender queue, call-log outbox). Its workers are the
// monitors, status reporters and call-history uploaders it started, the
// outbox's delivery thread, and the event senders.
// StopServing only asks them to end (it waits for the monitor alone, to
// unload the library), and senders finish their posts on their own after a
// stop; so does the outbox's delivery thread, whose back-off wait ends at
// once. Production never destroys the host: the process exits, and workers
// still finishing end with it.
//
// Destroying the host (the tests do) is for one thread, once every call of
// the service layer has returned and none follows. The destructor
//  - starts no worker any more: launches the monitor still asks for are
//    ignored, and event records still waiting for a sender are dropped
//    without a line;
//  - asks every worker it started that still runs to end (a post in
//    flight cannot be cut short; it ends within its own time-outs);
//  - waits until every one of them has ended, end notification included,
//    and returns only then: no worker touches the host or the Platform
//    objects after it. Asked to end, each does so within kDestroyWaitMs.
// The HTTP server's own threads end in the server's destructor, before the
// state they read goes. End notifications still run through `mainQueue`. When no other thread
// runs its loop (the host is destroyed on the main thread, or nobody runs
// the loop), the destructor runs them itself while it waits. A worker still
// running after kDestroyWaitMs (a device library call that never returns,
// a peer that keeps trickling) breaks the contract: the destructor reports
// it through reportError and aborts in debug builds; in release builds it
// goes on waiting rather than free what the worker uses.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "monitor/DeviceApi.h"
#include "monitor/DeviceLibrary.h"
#include "monitor/Models.h"
#include "platform/Clock.h"
#include "platform/DynamicLibrary.h"
#include "platform/Guid.h"
#include "platform/HttpClient.h"
#include "platform/Locale.h"
#include "platform/Mutex.h"
#include "platform/NetworkInfo.h"
#include "platform/Registry.h"
#include "service/core/Configuration.h"
#include "service/core/DiagnosticLog.h"
#include "service/core/MainThreadQueue.h"
#include "service/core/SharedState.h"
#include "service/core/WorkerLauncher.h"
#include "service/core/WorkerThread.h"
#include "uploaders/CallLogOutbox.h"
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
  // The durable outbox's depth and the age of its oldest record; nullopt
  // until the outbox was opened (CallLogDelivery 1 at a start, or the first
  // durable record). Any thread.
  std::optional<OutboxStats> outboxStats() const { return outbox_.stats(); }

  // How long StopServing waits for the monitor to leave the device library
  // before it gives up unloading it (the monitor's end unloads it later).
  static constexpr int64_t kMonitorStopWaitMs = 5000;
  // How long the destructor waits for its workers before it reports them:
  // beyond the longest post after a stop request, an event sender at the
  // longest call-log time-out (60 s to connect, then 60 s of silence).
  static constexpr int64_t kDestroyWaitMs = 130000;

 private:
  // WorkerLauncher: how the monitor starts the uploaders.
  void startEventSender(std::string record, const EventSinkSettings& sink) override;
  void startStatusReporter(const std::string& statusBaseUrl, const std::string& serial) override;
  void startCallHistoryUploader(const std::string& callHistoryBaseUrl,
                                const std::string& serial) override;
  // Runs `notify` on the main thread and waits for it (ending worker side).
  void notifyOnMainThread(std::function<void()> notify);
  UploaderContext uploaderContext();
  // Starts the outbox's delivery thread as a tracked worker; false once the
  // destructor has begun.
  bool startOutboxWorker(std::shared_ptr<WorkerThread> worker);
  // Keeps `worker` among the workers the destructor waits for; false once
  // the destructor has begun (then the worker must not start).
  bool track(const std::shared_ptr<WorkerThread>& worker) REQUIRES(threadsMu_);
  // Destructor only: waits up to `ms` until every worker has ended and no
  // event sender runs; true when none is left.
  bool waitForWorkers(int64_t ms);
  // The monitors, status reporters and call-history uploaders started that
  // have not ended.
  std::vector<WorkerThread::EndWatch> unendedWorkers() const;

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

  mutable platform::Mutex threadsMu_;
  std::weak_ptr<TThreadCallerID> MonitorThread GUARDED_BY(threadsMu_);
  std::weak_ptr<TThreadStatus> StatusThread GUARDED_BY(threadsMu_);
  std::weak_ptr<TThreadCallHistory> CallHistoryThread GUARDED_BY(threadsMu_);
  // Every monitor, status reporter and call-history uploader started that
  // had not ended at the last start (ended ones are let go at each start).
  struct Started {
    std::weak_ptr<WorkerThread> worker;
    WorkerThread::EndWatch end;
  };
  std::vector<Started> started_ GUARDED_BY(threadsMu_);
  bool closing_ GUARDED_BY(threadsMu_) = false;  // the destructor has begun
  WorkerThread::EndWatch monitorEnd_;            // the last monitor started; control thread only
  bool monitorStarted_ = false;                  // control thread only
  // The outbox journal's path, from the call-history path as ServiceCreate
  // read it (the monitor may empty that later); empty: not read yet.
  std::string outboxJournalPath_ GUARDED_BY(threadsMu_);
  // Records from the monitor go out through here; it outlives the service's
  // stops (running and waiting records are still sent after a stop).
  EventSenderQueue eventSenders_;
  // Records of durable mode (CallLogDelivery 1) go out through here; a
  // record its journal cannot take goes to eventSenders_ once.
  CallLogOutbox outbox_;
};

}  // namespace callerid
