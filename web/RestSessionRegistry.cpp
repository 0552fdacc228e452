/*
 * Keeps the REST sessions in a hash map keyed by one number packed from the three parts of the id,
 * each entry holding only its creation and last-activity times. create, touch, expiresInMs and
 * close read the monotonic clock before taking the mutex, then judge liveness by comparing that
 * time with endsAtMs, so an ended entry is refused even before a sweep removes it. create and
 * touch also run sweepIfDue, which drops ended entries at most once per duration. keyOf and idOf
 * convert between text and key.
 */
#include "web/RestSessionRegistry.h"

#include <algorithm>

namespace callerid {

RestSessionRegistry::RestSessionRegistry(platform::Clock& clock, int64_t durationMs)
    : clock_(clock), durationMs_(durationMs), random_(std::random_device{}()) {}

namespace {
constexpr uint64_t kPartLimit = 1000000;
}  // namespace

// keyOf accepts only the form idOf writes, so each key has exactly one text; "0.0.0" is accepted,
// "01.2.3" and "1.2.3." are refused.
std::optional<RestSessionRegistry::Key> RestSessionRegistry::keyOf(const std::string& id) {
  // Only the text "%d.%d.%d" makes of three parts below 1000000 can name a
  // session: no signs, blanks or leading zeros.
  Key key = 0;
  size_t pos = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (pos >= id.size() || id[pos] != '.') return std::nullopt;
      ++pos;
    }
    const size_t start = pos;
    uint64_t value = 0;
    // Reading stops at 7 digits, so a long part cannot overflow; a 7-digit part then fails the
    // limit check below.
    while (pos < id.size() && id[pos] >= '0' && id[pos] <= '9' && pos - start < 7) {
      value = value * 10 + static_cast<uint64_t>(id[pos] - '0');
      ++pos;
    }
    const size_t digits = pos - start;
    if (digits == 0 || value >= kPartLimit || (digits > 1 && id[start] == '0')) return std::nullopt;
    // Three parts below 1000000 give a key below 10^18, well inside uint64_t.
    key = key * kPartLimit + value;
  }
  if (pos != id.size()) return std::nullopt;
  return key;
}

std::string RestSessionRegistry::idOf(Key key) {
  // For key 1000002000003 the parts are 1, 2 and 3, giving "1.2.3".
  return std::to_string(key / kPartLimit / kPartLimit) + "." +
         std::to_string(key / kPartLimit % kPartLimit) + "." + std::to_string(key % kPartLimit);
}

int64_t RestSessionRegistry::endsAtMs(const Session& s) const {
  // Checks run at created + k * duration (k >= 1). The first check strictly
  // after the last activity sees an idle time of at most one duration; the
  // next one sees more and ends the session.
  const int64_t since = s.lastActivityMs - s.createdMs;
  // With duration 1500, created at 0 and last activity at 2000: one check (at 1500) came before,
  // so the session ends at 0 + 3 * 1500 = 4500. The check at 3000 sees 1000 ms idle; the one at
  // 4500 sees 2500. A negative gap counts as no earlier check.
  const int64_t checksBefore = since < 0 ? 0 : since / durationMs_;
  return s.createdMs + (checksBefore + 2) * durationMs_;
}

void RestSessionRegistry::sweepIfDue(int64_t nowMs) {
  // nextSweepMs_ starts at 0, so the first call always sweeps.
  if (nowMs < nextSweepMs_) return;
  std::erase_if(sessions_, [&](const auto& entry) { return !liveAt(entry.second, nowMs); });
  // After a burst the bucket array would stay at its largest; give it back.
  if (sessions_.bucket_count() > 64 && sessions_.bucket_count() > 8 * sessions_.size())
    sessions_.rehash(0);
  nextSweepMs_ = nowMs + durationMs_;
}

std::string RestSessionRegistry::create() {
  const int64_t now = clock_.monotonicMs();
  platform::MutexLock lock(mu_);
  sweepIfDue(now);
  std::uniform_int_distribution<uint64_t> part(0, kPartLimit - 1);
  for (;;) {
    // Three draws, each 0 to 999999, packed like keyOf packs the parts.
    const Key key = (part(random_) * kPartLimit + part(random_)) * kPartLimit + part(random_);
    auto it = sessions_.find(key);
    // Only a live holder of the key forces a new draw; an ended entry under the same key is
    // overwritten.
    if (it != sessions_.end() && liveAt(it->second, now)) continue;
    sessions_[key] = Session{now, now};
    return idOf(key);
  }
}

std::optional<int64_t> RestSessionRegistry::touch(const std::string& id) {
  const std::optional<Key> key = keyOf(id);
  const int64_t now = clock_.monotonicMs();
  platform::MutexLock lock(mu_);
  sweepIfDue(now);
  // The sweep runs even for an id that does not parse.
  if (!key) return std::nullopt;
  auto it = sessions_.find(*key);
  if (it == sessions_.end()) return std::nullopt;
  // An ended entry found here is removed at once rather than left for the sweep.
  if (!liveAt(it->second, now)) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.lastActivityMs = now;
  return durationMs_;
}

std::optional<int64_t> RestSessionRegistry::expiresInMs(const std::string& id) {
  const std::optional<Key> key = keyOf(id);
  if (!key) return std::nullopt;
  const int64_t now = clock_.monotonicMs();
  platform::MutexLock lock(mu_);
  auto it = sessions_.find(*key);
  if (it == sessions_.end() || !liveAt(it->second, now)) return std::nullopt;
  // A live session can be idle for up to twice the duration, so the difference can go negative:
  // idle 2000 ms with duration 1500 answers 0, not -500.
  return std::max<int64_t>(0, durationMs_ - (now - it->second.lastActivityMs));
}

bool RestSessionRegistry::close(const std::string& id) {
  const std::optional<Key> key = keyOf(id);
  if (!key) return false;
  const int64_t now = clock_.monotonicMs();
  platform::MutexLock lock(mu_);
  auto it = sessions_.find(*key);
  if (it == sessions_.end()) return false;
  // The entry is erased whether or not it was still live.
  const bool wasLive = liveAt(it->second, now);
  sessions_.erase(it);
  return wasLive;
}

void RestSessionRegistry::terminateAll() {
  platform::MutexLock lock(mu_);
  sessions_.clear();
}

size_t RestSessionRegistry::size() const {
  platform::MutexLock lock(mu_);
  return sessions_.size();
}

}  // namespace callerid
