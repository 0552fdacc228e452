/*
 * Builds the operations listener's answers as strings: a JSON health report with its HTTP status,
 * the Prometheus text page of the Metrics counters, and a fixed HTML index. metricsText() writes
 * each metric as a HELP/TYPE header followed by its samples, built from appendHelp(),
 * appendSample() and label(). Every duration goes through secondsText(), so the numbers never
 * depend on the C locale's decimal separator. Each function only reads its arguments.
 */
#include "ops/OpsPages.h"

#include <algorithm>
#include <array>

namespace callerid {

namespace {

// For name "x", type "gauge" and help "h" this writes "# HELP x h" and "# TYPE x gauge" as two
// lines.
void appendHelp(std::string& out, std::string_view name, std::string_view type,
                std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// name{labels} value, with `labels` already in the format's form (or empty).
void appendSample(std::string& out, std::string_view name, std::string_view labels,
                  std::string_view value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

// The value goes in between quotes as given, so callers pass only plain names and digits.
std::string label(std::string_view name, std::string_view value) {
  std::string out(name);
  out += "=\"";
  out += value;
  out += '"';
  return out;
}

// The device event codes named in the metrics even while zero, so a
// dashboard has a series from the first scrape on.
constexpr std::array<uint8_t, 11> kKnownEventCodes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20};

}  // namespace

// The three fraction digits are written one by one. Examples: 1250 gives "1.250", 5 gives "0.005",
// -1500 gives "-1.500".
std::string secondsText(int64_t ms) {
  std::string out;
  if (ms < 0) {
    out += '-';
    ms = -ms;
  }
  out += std::to_string(ms / 1000);
  out += '.';
  const int64_t frac = ms % 1000;
  out += static_cast<char>('0' + frac / 100);
  out += static_cast<char>('0' + frac / 10 % 10);
  out += static_cast<char>('0' + frac % 10);
  return out;
}

HealthReport healthReport(const Metrics& metrics, int64_t nowMs,
                          const std::optional<OutboxStats>& outbox) {
  const std::optional<int64_t> last = metrics.lastPollMs();
  // The age is -1 before the first completed poll. A now at or before the last poll gives 0, never
  // a negative age.
  const int64_t ageMs = last ? (nowMs > *last ? nowMs - *last : 0) : -1;
  const DeviceState device = metrics.deviceState();
  // A disconnected device can still be healthy; only a missing library or a stale poll makes it
  // unhealthy. Example: last poll at 10000 and now 11500 gives age 1500 and status 200; now 12500
  // gives age 2500 and status 503.
  const bool healthy = last && ageMs <= kHealthyPollAgeMs && device != DeviceState::NoLibrary;
  HealthReport report;
  report.status = healthy ? 200 : 503;
  report.body.reserve(96);
  report.body += "{\"status\":\"";
  report.body += healthy ? "ok" : "unhealthy";
  report.body += "\",\"device\":\"";
  report.body += deviceStateName(device);
  report.body += "\",\"lastPollMs\":";
  report.body += std::to_string(ageMs);
  report.body += ",\"outbox\":";
  // With no outbox the depth reads 0.
  report.body += std::to_string(outbox ? outbox->depth : 0);
  report.body += '}';
  return report;
}

std::string metricsText(const Metrics& m, const MetricsExtras& extras) {
  std::string out;
  out.reserve(8192);

  appendHelp(out, "callerid_polls_total", "counter", "Device polls the monitor completed.");
  appendSample(out, "callerid_polls_total", "", std::to_string(m.polls()));

  appendHelp(out, "callerid_last_poll_age_seconds", "gauge",
             "Time since the monitor last completed a poll (absent before the first).");
  // The gauge is left out entirely until the first completed poll.
  if (const std::optional<int64_t> last = m.lastPollMs()) {
    appendSample(out, "callerid_last_poll_age_seconds", "",
                 secondsText(extras.nowMs > *last ? extras.nowMs - *last : 0));
  }

  appendHelp(out, "callerid_device_events_total", "counter",
             "Events reported by the device, by event code.");
  // Slot 0 is skipped because pollOnce() counts only non-zero codes. Known codes always get a
  // sample, even at zero; other slots appear once they are non-zero. The last slot is labelled
  // "other".
  for (size_t slot = 1; slot < Metrics::kEventCodeSlots; ++slot) {
    const uint64_t n = m.events(slot);
    const bool known =
        std::find(kKnownEventCodes.begin(), kKnownEventCodes.end(), slot) != kKnownEventCodes.end();
    if (n == 0 && !known) continue;
    const std::string code =
        slot == Metrics::kEventCodeSlots - 1 ? std::string("other") : std::to_string(slot);
    appendSample(out, "callerid_device_events_total", label("code", code), std::to_string(n));
  }

  appendHelp(out, "callerid_device_state", "gauge",
             "1 for the state the monitor last saw the device in, 0 for the others.");
  // One sample per state; only the state the device is in reads 1.
  for (DeviceState s : {DeviceState::Unknown, DeviceState::NoLibrary, DeviceState::Disconnected,
                        DeviceState::Connected}) {
    appendSample(out, "callerid_device_state", label("state", deviceStateName(s)),
                 m.deviceState() == s ? "1" : "0");
  }

  appendHelp(out, "callerid_lines", "gauge", "Lines in each state at the last publication.");
  // Slots past the named line states are labelled "other".
  for (size_t slot = 0; slot < kLineStateSlots; ++slot) {
    const std::string_view name = slot < kLineStates.size() ? kLineStates[slot].name : "other";
    appendSample(out, "callerid_lines", label("state", name), std::to_string(m.linesInState(slot)));
  }

  constexpr std::array<PostStream, kPostStreamCount> streams{PostStream::Event, PostStream::Status,
                                                             PostStream::History};
  appendHelp(out, "callerid_posts_total", "counter",
             "Posts to the call-log, status and call-history services, by outcome "
             "(ok: 2xx answer, refused: another answer, failed: no answer).");
  for (PostStream stream : streams) {
    // Every stream gets all three outcomes, zeros included, giving nine samples.
    for (PostOutcome outcome : {PostOutcome::Ok, PostOutcome::Refused, PostOutcome::Failed}) {
      appendSample(out, "callerid_posts_total",
                   label("stream", postStreamName(stream)) + "," +
                       label("outcome", postOutcomeName(outcome)),
                   std::to_string(m.posts(stream, outcome)));
    }
  }

  appendHelp(out, "callerid_post_duration_seconds", "histogram",
             "How long posts took, answered or not.");
  for (PostStream stream : streams) {
    const Metrics::PostHistogram h = m.postDurations(stream);
    const std::string streamLabel = label("stream", postStreamName(stream));
    // The bucket counts are cumulative, as the format requires. The "+Inf" bucket is given the
    // full count, so it always equals _count.
    for (size_t i = 0; i < Metrics::kPostBucketsMs.size(); ++i) {
      appendSample(out, "callerid_post_duration_seconds_bucket",
                   streamLabel + "," + label("le", secondsText(Metrics::kPostBucketsMs[i])),
                   std::to_string(h.cumulative[i]));
    }
    appendSample(out, "callerid_post_duration_seconds_bucket",
                 streamLabel + "," + label("le", "+Inf"), std::to_string(h.count));
    appendSample(out, "callerid_post_duration_seconds_sum", streamLabel, secondsText(h.sumMs));
    appendSample(out, "callerid_post_duration_seconds_count", streamLabel, std::to_string(h.count));
  }

  if (extras.outbox) {
    appendHelp(out, "callerid_outbox_depth", "gauge",
               "Event records waiting in the durable outbox.");
    appendSample(out, "callerid_outbox_depth", "", std::to_string(extras.outbox->depth));
    appendHelp(out, "callerid_outbox_oldest_age_seconds", "gauge",
               "Age of the oldest record waiting in the durable outbox.");
    appendSample(out, "callerid_outbox_oldest_age_seconds", "",
                 secondsText(extras.outbox->oldestAgeMs));
  }

  appendHelp(out, "callerid_http_requests_total", "counter",
             "Answers of the local HTTP server (the monitor page and REST port), by status.");
  bool anyAnswer = false;
  // Statuses 100 to 599 are scanned, and only those with answers are written. If there are none, a
  // single zero sample for 200 keeps the series present.
  for (int status = 100; status < 600; ++status) {
    const uint64_t n = m.httpAnswers(status);
    if (n == 0) continue;
    anyAnswer = true;
    appendSample(out, "callerid_http_requests_total", label("code", std::to_string(status)),
                 std::to_string(n));
  }
  if (!anyAnswer) appendSample(out, "callerid_http_requests_total", label("code", "200"), "0");

  appendHelp(out, "callerid_http_open_connections", "gauge",
             "Connections open on the local HTTP server.");
  // The connection count comes from the extras, not from Metrics.
  appendSample(out, "callerid_http_open_connections", "", std::to_string(extras.openConnections));

  appendHelp(out, "callerid_process_start_time_seconds", "gauge",
             "Start time of the process since the Unix epoch.");
  appendSample(out, "callerid_process_start_time_seconds", "",
               std::to_string(m.processStartSeconds()));
  return out;
}

// A fixed page that links the four endpoints; it never changes with state.
std::string_view opsIndexPage() {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>CallerID service "
         "operations</title></head><body>\n<h1>CallerID service operations</h1>\n<ul>\n"
         "<li><a href=\"/healthz\">/healthz</a>: health report (JSON; 503 when unhealthy)</li>\n"
         "<li><a href=\"/metrics\">/metrics</a>: counters in the Prometheus text format</li>\n"
         "<li><a href=\"/events\">/events</a>: line status and call history as Server-Sent "
         "Events</li>\n"
         "<li><a href=\"/openapi.json\">/openapi.json</a>: description of these endpoints and "
         "of the REST methods</li>\n</ul>\n</body></html>\n";
}

}  // namespace callerid
