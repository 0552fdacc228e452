#pragma once
// How the monitor starts the uploaders without knowing them: the host
// implements this with the real threads, tests with recorders.

#include <cstdint>
#include <string>

namespace callerid {

// The run's event-sink settings, read at each device connect.
struct EventSinkSettings {
  std::string CallLogBaseURL;
  std::string CallLogResource;
  int32_t CallLogTimeout = 5;
  // Extensions, read with the values above; their defaults keep the
  // specified behaviour (one attempt per record, unsigned).
  int32_t CallLogDelivery{0};
  int32_t CallLogOutboxLimit{10000};
  std::string CallLogSigningKey{};

  bool durable() const { return CallLogDelivery == 1; }
};

class WorkerLauncher {
 public:
  virtual ~WorkerLauncher() = default;
  // Hands `record` to an event sender of its own, started now or, while
  // the host's bound of running senders is reached, once one is free
  // (called only while the run's CallLogBaseURL is not empty). Never
  // blocks the monitor.
  virtual void startEventSender(std::string record, const EventSinkSettings& sink) = 0;
  // Starts a status reporter / call-history uploader and stores it as the
  // host's StatusThread / CallHistoryThread (earlier ones keep running).
  virtual void startStatusReporter(const std::string& statusBaseUrl, const std::string& serial) = 0;
  virtual void startCallHistoryUploader(const std::string& callHistoryBaseUrl,
                                        const std::string& serial) = 0;
};

}  // namespace callerid
