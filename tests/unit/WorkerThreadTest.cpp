// Worker lifetime, the main thread's notification queue and published texts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "service/core/MainThreadQueue.h"
#include "service/core/SharedState.h"
#include "service/core/WorkerThread.h"
#include "tests/support/WaitFor.h"

namespace callerid {
namespace {

// Sleeps on its terminate signal, so only terminate() ends it early.
class WaitingWorker : public WorkerThread {
 public:
  std::atomic<bool> sawTerminate{false};

 protected:
  void Execute() override {
    // Would wait an hour; the terminate request cuts it short.
    platform::systemClock().sleepMs(3600 * 1000, &terminateSignal());
    sawTerminate = terminateRequested();
  }
};

TEST(WorkerThread, ReleasesItselfAfterItsNotificationRanOnTheMainThread) {
  MainThreadQueue queue;
  std::thread mainThread([&] { queue.run(); });
  const auto mainId = mainThread.get_id();

  std::atomic<bool> notifiedOnMain{false};
  auto worker = std::make_shared<WaitingWorker>();
  std::weak_ptr<WaitingWorker> ref = worker;
  // Runs on the worker's thread as it ends and hands work to the queue's thread, comparing thread
  // ids there.
  worker->setOnTerminate([&](WorkerThread&) {
    queue.invokeAndWait([&] { notifiedOnMain = std::this_thread::get_id() == mainId; });
  });
  auto end = worker->endWatch();
  WorkerThread::start(worker);
  // Drops the test's own reference; from here only the running thread keeps the worker alive,
  // which is why ref.lock() still works below.
  worker.reset();

  // Must time out: the worker is still in its hour-long sleep.
  ASSERT_FALSE(end.waitForEnd(50));
  ref.lock()->terminate();
  ASSERT_TRUE(end.waitForEnd(5000));
  EXPECT_TRUE(notifiedOnMain);
  // The reference expires once the thread has let go of itself.
  EXPECT_TRUE(testing::waitFor([&] { return ref.expired(); }, std::chrono::seconds(1)));

  // close lets run return, so the join does not block.
  queue.close();
  mainThread.join();
}

TEST(MainThreadQueue, RunsInOrderAndNeverHangsAfterClose) {
  MainThreadQueue queue;
  std::vector<int> order;
  std::thread a([&] { queue.invokeAndWait([&] { order.push_back(1); }); });
  while (queue.runPending() == 0) std::this_thread::yield();
  a.join();
  queue.close();
  queue.invokeAndWait([&] { order.push_back(2); });  // returns at once, runs nothing
  EXPECT_EQ(order, std::vector<int>{1});
}

TEST(PublishedText, ReadersSeeWholeTextsWhileTheWriterSwaps) {
  PublishedText text("initializing.");
  const std::string a(4096, 'a'), b(8192, 'b');
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto s = text.snapshot();
      // Any snapshot other than one of the three whole texts counts as torn.
      if (*s != a && *s != b && *s != "initializing.") ++torn;
    }
  });
  for (int i = 0; i < 2000; ++i) text.set(i % 2 ? a : b);
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  // The last write, i = 1999, is odd, so it leaves a.
  EXPECT_EQ(text.get(), a);
}

}  // namespace
}  // namespace callerid
