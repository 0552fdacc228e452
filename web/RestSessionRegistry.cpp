#include "web/RestSessionRegistry.h"

#include <algorithm>

namespace callerid {

RestSessionRegistry::RestSessionRegistry(platform::Clock& clock, int64_t durationMs)
    : clock_(clock), durationMs_(durationMs), random_(std::random_device{}()) {}

int64_t RestSessionRegistry::endsAtMs(const Session& s) const {
  // Checks run at created + k * duration (k >= 1). The first check strictly
  // after the last activity sees an idle time of at most one duration; the
  // next one sees more and ends the session.
  const int64_t since = s.lastActivityMs - s.createdMs;
  const int64_t checksBefore = since < 0 ? 0 : since / durationMs_;
  return s.createdMs + (checksBefore + 2) * durationMs_;
}

void RestSessionRegistry::sweepIfDue(int64_t nowMs) {
  if (nowMs < nextSweepMs_) return;
  std::erase_if(sessions_, [&](const auto& entry) { return !liveAt(entry.second, nowMs); });
  nextSweepMs_ = nowMs + durationMs_;
}

std::string RestSessionRegistry::create() {
  const int64_t now = clock_.monotonicMs();
  std::lock_guard lock(mu_);
  sweepIfDue(now);
  std::uniform_int_distribution<int> part(0, 999999);
  for (;;) {
    std::string id = std::to_string(part(random_)) + "." + std::to_string(part(random_)) + "." +
                     std::to_string(part(random_));
    auto it = sessions_.find(id);
    if (it != sessions_.end() && liveAt(it->second, now)) continue;
    sessions_[id] = Session{now, now};
    return id;
  }
}

std::optional<int64_t> RestSessionRegistry::touch(const std::string& id) {
  const int64_t now = clock_.monotonicMs();
  std::lock_guard lock(mu_);
  sweepIfDue(now);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  if (!liveAt(it->second, now)) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.lastActivityMs = now;
  return durationMs_;
}

std::optional<int64_t> RestSessionRegistry::expiresInMs(const std::string& id) {
  const int64_t now = clock_.monotonicMs();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || !liveAt(it->second, now)) return std::nullopt;
  return std::max<int64_t>(0, durationMs_ - (now - it->second.lastActivityMs));
}

bool RestSessionRegistry::close(const std::string& id) {
  const int64_t now = clock_.monotonicMs();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  const bool wasLive = liveAt(it->second, now);
  sessions_.erase(it);
  return wasLive;
}

void RestSessionRegistry::terminateAll() {
  std::lock_guard lock(mu_);
  sessions_.clear();
}

size_t RestSessionRegistry::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace callerid
