#pragma once
// What the operations listener answers, apart from the event stream: the
// health report, the metrics page, the index and the API description. Pure
// functions of their inputs, so that each answer can be checked without a
// socket.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/core/Metrics.h"

namespace callerid {

// A monitor that has not completed a poll for longer than this is unhealthy.
inline constexpr int64_t kHealthyPollAgeMs = 2000;

struct HealthReport {
  int status = 503;  // 200 healthy, 503 otherwise
  std::string body;  // {"status":..,"device":..,"lastPollMs":..,"outbox":..}
};

// `nowMs` is on the clock the monitor stamps its polls with. lastPollMs is
// -1 before the first completed poll.
HealthReport healthReport(const Metrics& metrics, int64_t nowMs,
                          const std::optional<OutboxStats>& outbox);

// What the metrics page shows beside the Metrics object.
struct MetricsExtras {
  int64_t nowMs = 0;  // same clock as healthReport's
  std::optional<OutboxStats> outbox;
  uint64_t openConnections = 0;  // on the local HTTP server
};

// The Prometheus text exposition (version 0.0.4) of everything counted.
std::string metricsText(const Metrics& metrics, const MetricsExtras& extras);
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The short HTML index of the endpoints.
std::string_view opsIndexPage();
// The API description (JSON), embedded at build time from ops/OpsApi.json.
std::string_view opsApiDescription();

// Seconds with millisecond precision ("1.250"), whatever the C locale.
std::string secondsText(int64_t ms);

}  // namespace callerid
