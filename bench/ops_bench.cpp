// Figures for the operations listener (printed, never pass/fail):
//  1. the cost of a /metrics scrape: rendering alone, and a whole HTTP
//     scrape over loopback, with 200 call-history entries published;
//  2. the monitor's cycle with 64 event-stream clients connected: a stand-in
//     monitor thread publishes the real models (8 lines, 200 history
//     entries) through the monitor's own publishModels every 100 ms, each
//     publication a changed status text, and its cycle times are measured;
//  3. publication -> event delivery latency on those 64 clients, p50/p99.
//
//   ops_bench [--cycles N] [--scrapes N]      (defaults 100 and 2000)
//
// Everything stays on 127.0.0.1 and every loop is bounded in count (and
// each wait in time).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "monitor/Models.h"
#include "ops/OpsPages.h"
#include "ops/OpsServer.h"
#include "platform/Clock.h"
#include "platform/Locale.h"
#include "platform/Socket.h"
#include "service/core/DiagnosticLog.h"
#include "service/core/SharedState.h"

namespace {

using namespace callerid;
using Steady = std::chrono::steady_clock;

// Microseconds from t to now on the steady clock, kept as a double so the per-scrape averages
// below keep their fraction.
double usSince(Steady::time_point t) {
  return std::chrono::duration<double, std::micro>(Steady::now() - t).count();
}

// Takes v by value so the caller's order is untouched; the index is p times the count, capped at
// the last element: with 100 values p 0.5 picks v[50] and p 0.99 picks v[99]. Empty input gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Rebuilds CallerIdModel from nothing on every call: eight lines, only Line3 ringing, with counter
// as its number text, which readEvents later parses back to match each delivery to its
// publication.
void fillModels(MonitorModels& models, int64_t counter) {
  models.CallerIdModel = json::Object();
  for (int n = 1; n <= 8; ++n) {
    const bool ringing = n == 3;
    models.CallerIdModel.append(
        "Line" + std::to_string(n),
        lineEntry(ringing ? 6 : 3, ringing ? "Ring" : "Idle", "0",
                  ringing ? std::to_string(counter) : "", json::Value("12/13/26"), 1));
  }
}

// Called once, so the 200 history entries (keys ID-0 to ID-199, lines cycling 1 to 8, numbers
// 5551000 to 5551199) stay the same across every publication.
void fillHistory(MonitorModels& models) {
  for (int i = 0; i < 200; ++i) {
    models.CallHistoryModel.append(
        "ID-" + std::to_string(i),
        historyEntry(1 + i % 8, "555" + std::to_string(1000 + i), "12/13/2026", "10:00:00",
                     "12/13/2026", "10:01:00", "In"));
  }
}

// Reads until receive reports anything but Ok, at most 1000 reads, so a scrape ends when the
// server closes the connection or a 2 s receive wait passes empty.
std::string get(uint16_t port, const char* path) {
  auto c = platform::connectTcp("127.0.0.1", port, 2000);
  c->sendAll(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n", 2000);
  std::string out;
  char buffer[65536];
  for (int i = 0; i < 1000; ++i) {
    platform::IoResult r = c->receive(buffer, sizeof buffer, 2000);
    if (r.status != platform::IoStatus::Ok) break;
    out.append(buffer, r.bytes);
  }
  return out;
}

// One event-stream client: records when each status event with counter k
// arrived.
struct Client {
  std::unique_ptr<platform::TcpConnection> connection;
  // Counter k to the time its frame arrived; emplace keeps the first arrival if a counter repeats.
  std::map<int64_t, Steady::time_point> arrived;
  std::thread reader;
};

// Keeps a partial frame in pending across reads and splits at blank lines; every frame from one
// receive shares that receive's time. Returns on an error, after 120 s, or once the frame with
// lastCounter or higher is seen.
void readEvents(Client& client, int64_t lastCounter) {
  std::string pending;
  char buffer[65536];
  const auto deadline = Steady::now() + std::chrono::seconds(120);
  while (Steady::now() < deadline) {
    platform::IoResult r = client.connection->receive(buffer, sizeof buffer, 1000);
    // A quiet second only loops back to check the deadline.
    if (r.status == platform::IoStatus::TimedOut) continue;
    if (r.status != platform::IoStatus::Ok) return;
    const auto now = Steady::now();
    pending.append(buffer, r.bytes);
    size_t end;
    while ((end = pending.find("\n\n")) != std::string::npos) {
      const std::string frame = pending.substr(0, end);
      pending.erase(0, end + 2);
      // rfind at position 0 is a prefix test: only frames that begin with the status event line
      // are looked at.
      if (frame.rfind("event: status\n", 0) != 0) continue;
      const size_t at = frame.find("\"Status\":\"Ring\",\"ID\":\"0\",\"Number\":\"");
      if (at == std::string::npos) continue;
      // 35 is the length of the searched text, so atoll starts at the first digit of the counter
      // that fillModels wrote.
      const int64_t k = std::atoll(frame.c_str() + at + 35);
      client.arrived.emplace(k, now);
      if (k >= lastCounter) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int64_t cycles = 100;
  int scrapes = 2000;
  // Arguments are taken in pairs and unknown flags are ignored; an unparsable value reads as 0 and
  // is clamped up to 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--cycles"))
      cycles = std::clamp<int64_t>(std::atoll(argv[i + 1]), 1, 10000);
    if (!std::strcmp(argv[i], "--scrapes")) scrapes = std::clamp(std::atoi(argv[i + 1]), 1, 100000);
  }

  platform::Clock& clock = platform::systemClock();
  platform::Locale locale{platform::LocaleFormats{}};
  DiagnosticLog log{clock, locale};  // never opened: writes nothing
  SharedState state;
  MonitorModels models;
  fillHistory(models);
  fillModels(models, 0);
  // Counter 0 is published before any measurement, so the scrapes below render with the 200
  // history entries in place.
  publishModels(models, state, log);
  state.metrics.pollCompleted(clock.monotonicMs());
  for (int i = 0; i < 50; ++i) state.metrics.httpAnswered(200);

  OpsServer server(OpsSources{state, clock, {}, [] { return size_t{0}; }});
  // Port 0 leaves the choice of port to the system; port() reads back the one it got.
  server.start("127.0.0.1", 0);
  const uint16_t port = server.port();

  // 1. Scrape cost.
  MetricsExtras extras{clock.monotonicMs(), std::nullopt, 0};
  auto t0 = Steady::now();
  size_t bytes = 0;
  // bytes adds up over both loops, so the printed total covers rendering and HTTP together.
  for (int i = 0; i < scrapes; ++i) bytes += metricsText(state.metrics, extras).size();
  const double renderUs = usSince(t0) / scrapes;
  t0 = Steady::now();
  // Each get opens its own connection, so scrapeUs includes connect and close as well as the
  // request.
  for (int i = 0; i < scrapes; ++i) bytes += get(port, "/metrics").size();
  const double scrapeUs = usSince(t0) / scrapes;
  std::printf(
      "metrics: %d scrapes, 200 history entries published: render %.1f us, "
      "HTTP scrape over loopback %.1f us per scrape (%zu bytes in all)\n",
      scrapes, renderUs, scrapeUs, bytes);

  // 2 and 3. 64 clients, a publication every 100 ms.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 64; ++i) {
    auto c = std::make_unique<Client>();
    c->connection = platform::connectTcp("127.0.0.1", port, 2000);
    c->connection->sendAll("GET /events HTTP/1.1\r\nHost: x\r\n\r\n", 2000);
    clients.push_back(std::move(c));
  }
  // Each reader is given cycles as its last counter, so it stops after the final publication's
  // event.
  for (auto& c : clients) c->reader = std::thread([&c, cycles] { readEvents(*c, cycles); });
  // Waits at most 100 times 20 ms, 2 s, for the server to count all 64; it goes on regardless, and
  // the printed count shows how many made it.
  for (int i = 0; i < 100 && server.eventClients() < 64; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::printf("event stream: %zu clients connected\n", server.eventClients());

  std::vector<double> cycleMs;
  std::vector<double> publishUs;
  std::map<int64_t, Steady::time_point> published;
  auto cycleStart = Steady::now();
  // Counters start at 1, so the publication of 0 made before the clients connected is never looked
  // for.
  for (int64_t k = 1; k <= cycles; ++k) {
    // The monitor's cycle: a poll (here nothing), the publication, the sleep.
    fillModels(models, k);
    const auto p = Steady::now();
    publishModels(models, state, log);
    published[k] = Steady::now();
    publishUs.push_back(usSince(p));
    clock.sleepMs(100);
    const auto now = Steady::now();
    // Each cycle is timed from the end of the one before: filling, publishing and the 100 ms
    // sleep.
    cycleMs.push_back(std::chrono::duration<double, std::milli>(now - cycleStart).count());
    cycleStart = now;
  }
  // A join returns once that reader saw the last counter, lost its connection or reached its 120 s
  // deadline.
  for (auto& c : clients) c->reader.join();

  std::vector<double> latencyMs;
  size_t missing = 0;
  // Every client is checked against every publication; with 64 clients and 100 cycles that is 6400
  // pairs, and each without an arrival counts as missing.
  for (auto& c : clients) {
    for (const auto& [k, at] : published) {
      auto it = c->arrived.find(k);
      if (it == c->arrived.end()) {
        ++missing;
        continue;
      }
      latencyMs.push_back(std::chrono::duration<double, std::milli>(it->second - at).count());
    }
  }
  // cycleMs and publishUs hold one entry per cycle and cycles is at least 1, so max_element always
  // finds an element here; latencyMs can be empty, hence its own check below.
  std::printf(
      "monitor cycle (100 ms sleep) with 64 clients, %lld cycles: p50 %.2f ms, max %.2f ms "
      "(%zu later than 110 ms); publication itself p50 %.1f us, max %.1f us\n",
      static_cast<long long>(cycles), percentile(cycleMs, 0.5),
      *std::max_element(cycleMs.begin(), cycleMs.end()),
      static_cast<size_t>(
          std::count_if(cycleMs.begin(), cycleMs.end(), [](double ms) { return ms > 110; })),
      percentile(publishUs, 0.5), *std::max_element(publishUs.begin(), publishUs.end()));
  std::printf(
      "publication -> delivery on 64 clients: p50 %.3f ms, p99 %.3f ms, max %.3f ms "
      "(%zu deliveries, %zu missing)\n",
      percentile(latencyMs, 0.5), percentile(latencyMs, 0.99),
      latencyMs.empty() ? 0.0 : *std::max_element(latencyMs.begin(), latencyMs.end()),
      latencyMs.size(), missing);
  server.stop();
  return 0;
}
