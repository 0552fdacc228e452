#pragma once
// The REST layer's client sessions, one registry for the whole process.
//
// A session's expiry is checked every `duration` from its creation; at a
// check a session idle for more than `duration` ends. So an idle session
// ends between `duration` and twice `duration` after its last request.
// The checks are not timers: the moment a session ends follows from its
// creation and last activity, every lookup applies it exactly, and one
// sweep over the registry, run by the calls themselves at most once per
// `duration`, removes what has ended. The registry therefore holds only the
// sessions of the last two durations or so, whatever the request rate.
//
// Thread-safe; the clock is read outside any lock the caller holds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>

#include "platform/Clock.h"
#include "platform/Mutex.h"

namespace callerid {

class RestSessionRegistry {
 public:
  RestSessionRegistry(platform::Clock& clock, int64_t durationMs);

  // A new live session; its id is "%d.%d.%d" of three random numbers below
  // 1000000, unique among the live sessions.
  std::string create();
  // When `id` names a live session: marks it active now and returns the
  // milliseconds until it would expire (the duration, as it was just used).
  // Otherwise nullopt (unknown, expired or closed).
  std::optional<int64_t> touch(const std::string& id);
  // Milliseconds until the live session `id` would expire: duration minus
  // its idle time, at least 0; nullopt when it is not live.
  std::optional<int64_t> expiresInMs(const std::string& id);
  // The duration the registry was made with.
  int64_t durationMs() const { return durationMs_; }
  // Ends one session; false when it was not live.
  bool close(const std::string& id);
  // Ends every session; every earlier id is refused afterwards.
  void terminateAll();
  // Sessions held now, live or ended but not yet swept (for tests and
  // diagnostics).
  size_t size() const;

 private:
  struct Session {
    int64_t createdMs;
    int64_t lastActivityMs;
  };
  // The first check after the last activity finds it idle for at most a
  // duration; the one after that ends it.
  int64_t endsAtMs(const Session& s) const;
  bool liveAt(const Session& s, int64_t nowMs) const { return nowMs < endsAtMs(s); }
  void sweepIfDue(int64_t nowMs) REQUIRES(mu_);

  // Ids are kept as one number (the three parts in base 1000000) rather
  // than as texts: a monitor page alone makes 20 sessions a second, and a
  // busy server tens of thousands.
  using Key = uint64_t;
  static std::optional<Key> keyOf(const std::string& id);
  static std::string idOf(Key key);

  platform::Clock& clock_;
  const int64_t durationMs_;
  mutable platform::Mutex mu_;
  std::unordered_map<Key, Session> sessions_ GUARDED_BY(mu_);
  std::mt19937 random_ GUARDED_BY(mu_);
  int64_t nextSweepMs_ GUARDED_BY(mu_) = 0;
};

}  // namespace callerid
