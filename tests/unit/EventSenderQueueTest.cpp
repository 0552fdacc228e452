// The bound on event senders running at once: how many run, in which order
// waiting records start, what a full queue drops and says, and that every
// record that waited is sent once the call-log service answers again.

#include "uploaders/EventSenderQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/Mutex.h"
#include "platform/testing/ScriptedHttpClient.h"
#include "tests/support/UploaderHarness.h"

namespace callerid {
namespace {

using platform::HttpAnswer;
using platform::HttpRequest;
using platform::HttpResult;

constexpr int64_t kWaitMs = 5000;

std::string recordText(int n) { return "{\"n\":" + std::to_string(n) + "}"; }

// A call-log service that holds every post until the test lets it go:
// release(k) answers k of the held posts (any k), releaseAll() all of them
// and every later one.
class HeldCallLog {
 public:
  explicit HeldCallLog(platform::ScriptedHttpClient& http) {
    http.setHandler([this](const HttpRequest& request, size_t) -> HttpResult {
      platform::MutexLock lock(mu_);
      bodies_.push_back(request.body);
      ++held_;
      maxHeld_ = std::max(maxHeld_, held_);
      cv_.notify_all();
      while (!all_ && permits_ == 0) cv_.wait(lock.native());
      if (!all_) --permits_;
      --held_;
      return HttpAnswer{200, "", ""};
    });
  }
  void release(size_t k) {
    platform::MutexLock lock(mu_);
    permits_ += k;
    cv_.notify_all();
  }
  void releaseAll() {
    platform::MutexLock lock(mu_);
    all_ = true;
    cv_.notify_all();
  }
  // Waits until `n` posts have arrived in all.
  bool waitForPosts(size_t n) {
    platform::MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (bodies_.size() < n) {
      if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout)
        return bodies_.size() >= n;
    }
    return true;
  }
  std::vector<std::string> bodies() const {
    platform::MutexLock lock(mu_);
    return bodies_;
  }
  size_t maxHeld() const {
    platform::MutexLock lock(mu_);
    return maxHeld_;
  }

 private:
  mutable platform::Mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_ GUARDED_BY(mu_);  // in the order the posts arrived
  size_t held_ GUARDED_BY(mu_) = 0;
  size_t maxHeld_ GUARDED_BY(mu_) = 0;
  size_t permits_ GUARDED_BY(mu_) = 0;
  bool all_ GUARDED_BY(mu_) = false;
};

class EventSenderQueueTest : public ::testing::Test {
 protected:
  EventSenderQueue& makeQueue(EventSenderQueue::Limits limits = EventSenderQueue::Limits{}) {
    queue_ = std::make_unique<EventSenderQueue>(
        h.context(), [this](WorkerThread&) { ++ended; }, limits);
    return *queue_;
  }
  HeldCallLog& holdCallLog() {
    held_ = std::make_unique<HeldCallLog>(h.http);
    return *held_;
  }
  ~EventSenderQueueTest() override {
    // Senders use the harness, the held call log and the queue until they
    // have ended, also when a test stopped half-way.
    if (held_) held_->releaseAll();
    if (queue_) {
      EXPECT_TRUE(queue_->waitUntilIdle(kWaitMs));
    }
  }
  size_t droppedLines() const {
    const auto lines = h.logLines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind(EventSenderQueue::kDroppedLine, 0) == 0;
    }));
  }

  testing::UploaderHarness h;
  std::atomic<int> ended{0};
  const EventSinkSettings sink{"http://calllog.test/", "EVENTS", 5};

 private:
  std::unique_ptr<HeldCallLog> held_;
  std::unique_ptr<EventSenderQueue> queue_;
};

TEST_F(EventSenderQueueTest, AtMost64RunAndWaitingRecordsStartInOrderAsSendersEnd) {
  h.enableLog();
  HeldCallLog& callLog = holdCallLog();
  EventSenderQueue& queue = makeQueue();
  constexpr int kRecords = 100;
  for (int i = 0; i < kRecords; ++i) queue.submit(recordText(i), sink);  // returns at once

  ASSERT_TRUE(callLog.waitForPosts(64));
  EXPECT_EQ(queue.inFlight(), 64u);
  EXPECT_EQ(queue.queued(), 36u);
  const std::vector<std::string> firstPosts = callLog.bodies();
  const std::set<std::string> first(firstPosts.begin(), firstPosts.end());
  std::set<std::string> expected;
  for (int i = 0; i < 64; ++i) expected.insert(recordText(i));
  EXPECT_EQ(first, expected);

  // One sender ends at a time: exactly the oldest waiting record follows.
  for (int next = 64; next < kRecords; ++next) {
    callLog.release(1);
    ASSERT_TRUE(callLog.waitForPosts(static_cast<size_t>(next) + 1)) << next;
    EXPECT_EQ(callLog.bodies()[static_cast<size_t>(next)], recordText(next));
  }
  EXPECT_EQ(queue.queued(), 0u);
  callLog.releaseAll();
  ASSERT_TRUE(queue.waitUntilIdle(kWaitMs));
  EXPECT_EQ(callLog.maxHeld(), 64u);
  EXPECT_EQ(callLog.bodies().size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(ended, kRecords);  // one end notification per sender
  EXPECT_EQ(droppedLines(), 0u);
}

TEST_F(EventSenderQueueTest, AFullQueueDropsTheOldestWaitingRecordWithALine) {
  h.enableLog();
  HeldCallLog& callLog = holdCallLog();
  // One sender at a time, so the posts arrive in the order they started.
  EventSenderQueue& queue = makeQueue({1, 3});
  // Each record keeps the call-log settings it was made with.
  auto sinkOf = [](int i) {
    return EventSinkSettings{"http://calllog" + std::to_string(i) + ".test/",
                             "R" + std::to_string(i), i + 1};
  };
  for (int i = 0; i < 7; ++i) queue.submit(recordText(i), sinkOf(i));
  // 0 runs; 1, 2, 3 waited and were pushed out by 4, 5, 6.
  ASSERT_TRUE(callLog.waitForPosts(1));
  EXPECT_EQ(queue.queued(), 3u);
  EXPECT_EQ(droppedLines(), 3u);
  EXPECT_EQ(h.logLines().back(), "Service EventThread Queue Full, record dropped : " +
                                     h.locale.longTime(h.clock.localNow()));

  callLog.releaseAll();
  ASSERT_TRUE(queue.waitUntilIdle(kWaitMs));
  EXPECT_EQ(callLog.bodies(),
            (std::vector<std::string>{recordText(0), recordText(4), recordText(5), recordText(6)}));
  for (const HttpRequest& sent : h.http.requests()) {
    const int i = std::stoi(sent.body.substr(std::string("{\"n\":").size()));
    SCOPED_TRACE(i);
    EXPECT_EQ(sent.url, "http://calllog" + std::to_string(i) + ".test/R" + std::to_string(i));
    EXPECT_EQ(sent.readTimeoutMs, (i + 1) * 1000);
  }
  EXPECT_EQ(ended, 4);  // dropped records never had a sender
}

TEST_F(EventSenderQueueTest, RecordsArrivingWhileSendersEndAreEachSentOnce) {
  // Quick answers: submissions race with ends that start the next record.
  // A record left waiting with a sender free would never be sent.
  EventSenderQueue& queue = makeQueue({4, 1000});
  constexpr int kRecords = 500;
  for (int i = 0; i < kRecords; ++i) queue.submit(recordText(i), sink);
  ASSERT_TRUE(queue.waitUntilIdle(kWaitMs));
  std::multiset<std::string> sent;
  for (const HttpRequest& r : h.http.requests()) sent.insert(r.body);
  ASSERT_EQ(sent.size(), static_cast<size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) EXPECT_EQ(sent.count(recordText(i)), 1u) << i;
  EXPECT_EQ(ended, kRecords);
}

TEST_F(EventSenderQueueTest, AClosedQueueDropsWaitingRecordsAndLetsRunningSendersEnd) {
  // What its owner does before it goes away: nothing starts any more, and
  // the senders already posting end on their own, each with its notification.
  h.enableLog();
  HeldCallLog& callLog = holdCallLog();
  EventSenderQueue& queue = makeQueue({2, 10});
  for (int i = 0; i < 5; ++i) queue.submit(recordText(i), sink);
  ASSERT_TRUE(callLog.waitForPosts(2));
  EXPECT_EQ(queue.close(), 3u);
  EXPECT_EQ(queue.queued(), 0u);
  queue.submit(recordText(5), sink);
  EXPECT_EQ(queue.queued(), 0u);
  EXPECT_EQ(queue.inFlight(), 2u);
  EXPECT_FALSE(queue.waitUntilIdle(0));

  callLog.releaseAll();
  ASSERT_TRUE(queue.waitUntilIdle(kWaitMs));
  const std::vector<std::string> sent = callLog.bodies();
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()),
            (std::set<std::string>{recordText(0), recordText(1)}));
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(droppedLines(), 0u);  // the queue was not full: no line says so
}

}  // namespace
}  // namespace callerid
