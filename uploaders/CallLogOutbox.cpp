/*
 * Holds call-log records in a journal on disk and sends them one at a time, oldest first, from a
 * single delivery thread. start, or the first submit, opens the journal and reloads any records
 * still pending from an earlier run. submit appends each record to the journal and queues it in
 * pending_. deliver takes the head, posts it signed with the newest sink settings, and removes and
 * marks it once delivered or finally refused; on any other result it waits a backoff or
 * Retry-After delay. stop and close end the thread through stopped_, closed_ and the wake signal,
 * and log lines gathered under mu_ are written only after the lock is released.
 */
#include "uploaders/CallLogOutbox.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "platform/Files.h"
#include "platform/Text.h"
#include "uploaders/EventSigning.h"
#include "uploaders/RequestProfile.h"
#include "uploaders/TThreadEvent.h"

namespace callerid {

// The journal sits in the call history file's folder: "d:\data\calls.txt" gives "d:\data\" plus
// kFileName. A path with no separator gives the bare file name, and an empty path falls back to
// the root of c: through nativePath.
std::string outboxJournalPath(const std::string& callHistoryNativePath) {
  if (callHistoryNativePath.empty()) {
    return platform::nativePath(std::string("c:\\") + OutboxJournal::kFileName);
  }
  const size_t sep = callHistoryNativePath.find_last_of("/\\");
  const std::string folder =
      sep == std::string::npos ? std::string() : callHistoryNativePath.substr(0, sep + 1);
  return folder + OutboxJournal::kFileName;
}

// The one delivery thread of an outbox.
class CallLogDeliveryThread : public WorkerThread {
 public:
  // Holds only a reference, so the outbox must outlive any delivery thread it starts.
  explicit CallLogDeliveryThread(CallLogOutbox& outbox) : outbox_(outbox) {}

 protected:
  void Execute() override { outbox_.deliver(terminateSignal()); }

 private:
  CallLogOutbox& outbox_;
};

namespace {
// Names a record in log lines as "record 7 " followed by its guid, for sequence 7.
std::string recordName(const OutboxEntry& e) {
  return "record " + std::to_string(e.sequence) + " " + e.guid;
}
}  // namespace

CallLogOutbox::CallLogOutbox(UploaderContext ctx, platform::GuidSource& guids,
                             std::function<std::string()> journalPath, Hooks hooks)
    : ctx_(ctx),
      guids_(guids),
      journalPath_(std::move(journalPath)),
      hooks_(std::move(hooks)),
      random_(std::random_device{}()),
      wake_(std::make_shared<platform::StopSignal>()) {}

// Runs once per outbox with mu_ held; later calls return nothing. It returns the log lines rather
// than writing them, so callers write them after unlocking.
std::vector<std::string> CallLogOutbox::openLocked() {
  if (journal_) return {};
  journal_ = std::make_unique<OutboxJournal>(journalPath_());
  JournalContents contents = journal_->open();
  std::vector<std::string> lines;
  if (journal_->unreadable()) {
    lines.push_back("Service CallLog Outbox Unreadable " + journal_->path() + " : ");
  } else if (journal_->needsRewrite()) {
    lines.push_back("Service CallLog Outbox Open Failed " + journal_->path() + " : ");
  }
  // With totalBytes 1000 and goodBytes 940, the line reads "60 bytes cut at offset 940".
  if (contents.goodBytes < contents.totalBytes) {
    lines.push_back("Service CallLog Outbox Damaged, " +
                    std::to_string(contents.totalBytes - contents.goodBytes) +
                    " bytes cut at offset " + std::to_string(contents.goodBytes) + " : ");
  }
  if (!contents.pending.empty()) {
    lines.push_back("Service CallLog Outbox Recovered " + std::to_string(contents.pending.size()) +
                    " records : ");
  }
  // Numbering continues from the journal, so records accepted after a restart never reuse a
  // sequence the journal already holds.
  nextSequence_ = contents.nextSequence;
  // Before any record is handed in: the newest in the journal, with the
  // configured key and limit (neither reader writes a line).
  EventSinkSettings sink;
  sink.CallLogDelivery = 1;
  if (contents.newest) {
    sink.CallLogBaseURL = contents.newest->baseUrl;
    sink.CallLogResource = contents.newest->resource;
    sink.CallLogTimeout = contents.newest->timeoutSeconds;
  }
  // These reads throw on a setting of the wrong type. The catch keeps the defaults already in sink
  // and still lets the recovered records load.
  try {
    sink.CallLogSigningKey = ctx_.config.CallLogSigningKey();
    sink.CallLogOutboxLimit = ctx_.config.CallLogOutboxLimit();
  } catch (const std::exception&) {
    // A value of the wrong type: the defaults, as the monitor takes them.
  }
  newestSink_ = std::move(sink);
  // A limit of 0 or below counts as 1.
  limit_ = static_cast<size_t>(std::max(1, newestSink_.CallLogOutboxLimit));
  const int64_t nowMs = ctx_.clock.monotonicMs();
  const int64_t nowUnix = ctx_.clock.unixSeconds();
  for (OutboxEntry& e : contents.pending) {
    // Maps wall-clock acceptance onto the monotonic clock: a record accepted 30 s ago gets nowMs -
    // 30000. A timestamp in the future gives age 0 instead of a negative age.
    const int64_t ageMs = std::max<int64_t>(0, (nowUnix - e.acceptedUnixSeconds) * 1000);
    pending_.push_back(Pending{std::move(e), nowMs - ageMs});
  }
  return lines;
}

// Copies every queued record, in order, for a journal rewrite; the caller holds mu_.
std::vector<OutboxEntry> CallLogOutbox::liveLocked() const {
  std::vector<OutboxEntry> live;
  live.reserve(pending_.size());
  for (const Pending& p : pending_) live.push_back(p.entry);
  return live;
}

void CallLogOutbox::markLocked(uint64_t sequence) {
  // A journal left dirty by a failed write is rewritten instead: that
  // drops the record too. If neither works the record may be sent again
  // after a restart, which the receiver's de-duplication absorbs.
  if (journal_->needsRewrite()) {
    journal_->rewrite(liveLocked(), nextSequence_);
    return;
  }
  // Once the mark count reaches the smaller of the limit and kCompactionMarks, the journal is
  // rewritten from the live records only.
  journal_->mark(sequence);
  if (journal_->marks() >= std::min(limit_, kCompactionMarks)) {
    journal_->rewrite(liveLocked(), nextSequence_);
  }
}

// Called only outside mu_, so a slow log write never holds up submit or delivery.
void CallLogOutbox::writeLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) ctx_.log.write(line);
}

// With open false, this only resumes an outbox whose journal is already open; a never-opened
// outbox stays closed on disk. Clearing stopped_ lets ensureDelivery start a thread again after
// stop, but closed_ is permanent.
void CallLogOutbox::start(bool open) {
  std::vector<std::string> lines;
  {
    platform::MutexLock lock(mu_);
    if (closed_) return;
    stopped_ = false;
    if (!open && !journal_) return;
    lines = openLocked();
  }
  writeLines(lines);
  ensureDelivery();
}

// Order matters: the journal is opened and a dirty journal rewritten before the append, and the
// sequence and pending_ change only when the append succeeds. The newest settings and limit are
// taken even when the append fails.
void CallLogOutbox::submit(std::string record, const EventSinkSettings& sink) {
  std::vector<std::string> lines;
  bool accepted = false;
  {
    platform::MutexLock lock(mu_);
    if (closed_) return;
    lines = openLocked();
    newestSink_ = sink;
    limit_ = static_cast<size_t>(std::max(1, sink.CallLogOutboxLimit));
    // The number is taken only by a record the journal holds, so the
    // receiver sees consecutive numbers unless a record was lost.
    OutboxEntry entry{nextSequence_,
                      guids_.newGuid(),
                      ctx_.clock.unixSeconds(),
                      sink.CallLogBaseURL,
                      sink.CallLogResource,
                      sink.CallLogTimeout,
                      record};
    // A journal left dirty by an earlier failed write is rewritten first; if it is still dirty,
    // the append is not tried and the record is not accepted.
    if (journal_->needsRewrite()) journal_->rewrite(liveLocked(), nextSequence_);
    accepted = !journal_->needsRewrite() && journal_->append(entry);
    if (accepted) {
      ++nextSequence_;
      pending_.push_back(Pending{std::move(entry), ctx_.clock.monotonicMs()});
      while (pending_.size() > limit_) {
        // Never the record on the wire right now: it may arrive, and a
        // line must not call an arrived record dropped.
        auto victim = pending_.begin();
        // With limit 2, records 1 and 2 pending, and 1 on the wire, submitting 3 drops 2 instead
        // of 1. The size check keeps a lone record from being skipped past the end.
        if (victim->entry.sequence == postingSequence_ && pending_.size() > 1) ++victim;
        const OutboxEntry oldest = std::move(victim->entry);
        pending_.erase(victim);
        markLocked(oldest.sequence);
        lines.push_back("Service CallLog Outbox Full, " + recordName(oldest) + " dropped : ");
      }
      // Wakes a delivery thread waiting on an empty queue.
      wakeCv_.notify_all();
    }
  }
  writeLines(lines);
  if (!accepted) {
    // An unjournaled record is logged as a write failure and handed to the sendOnce hook, if one
    // is set, for a single send outside the outbox.
    ctx_.log.write(kWriteFailedLine);
    if (hooks_.sendOnce) hooks_.sendOnce(std::move(record), sink);
    return;
  }
  ensureDelivery();
}

// running_ is claimed under mu_ before the thread is started, so concurrent callers start at most
// one delivery thread. A hook that is missing, returns false or throws gives the claim back.
void CallLogOutbox::ensureDelivery() {
  {
    platform::MutexLock lock(mu_);
    if (closed_ || stopped_ || running_) return;
    running_ = true;
  }
  bool started = false;
  try {
    started =
        hooks_.startWorker && hooks_.startWorker(std::make_shared<CallLogDeliveryThread>(*this));
  } catch (...) {
  }
  if (!started) {
    // The records wait in the journal for the next start or submission.
    platform::MutexLock lock(mu_);
    running_ = false;
  }
}

// Signals the current wake to cut short a sleep in waitUnlessEnding, then installs a fresh one, so
// sleeps after a later start are not already signalled. The notify ends deliver's wait on an empty
// queue.
void CallLogOutbox::stop() {
  platform::MutexLock lock(mu_);
  stopped_ = true;
  wake_->signal();
  wake_ = std::make_shared<platform::StopSignal>();
  wakeCv_.notify_all();
}

// closed_ is set before stop, so from here start, submit and ensureDelivery return at once.
void CallLogOutbox::close() {
  {
    platform::MutexLock lock(mu_);
    closed_ = true;
  }
  stop();
}

bool CallLogOutbox::endingLocked(const platform::StopSignal& terminate) const {
  return closed_ || stopped_ || terminate.signalled();
}

// Returns false once the outbox is ending and true when the delay has run out. wake_ is re-read
// under mu_ each slice, so a stop that swaps the signal is still seen, and slices of at most
// kStopPollMs let a terminate request, which has no wake of its own, be noticed.
bool CallLogOutbox::waitUnlessEnding(int64_t ms, const platform::StopSignal& terminate) {
  const int64_t dueMs = ctx_.clock.monotonicMs() + ms;
  while (true) {
    std::shared_ptr<platform::StopSignal> wake;
    {
      platform::MutexLock lock(mu_);
      if (endingLocked(terminate)) return false;
      wake = wake_;
    }
    const int64_t leftMs = dueMs - ctx_.clock.monotonicMs();
    if (leftMs <= 0) return true;
    ctx_.clock.sleepMs(std::min(leftMs, kStopPollMs), wake.get());
  }
}

// failures counts consecutive failed attempts on the same head. postingSequence_ tells submit
// which record is on the wire while mu_ is released for the post.
void CallLogOutbox::deliver(const platform::StopSignal& terminate) {
  uint64_t failingSequence = 0;
  int failures = 0;
  while (true) {
    OutboxEntry head;
    EventSinkSettings sink;
    {
      platform::MutexLock lock(mu_);
      while (!endingLocked(terminate) && pending_.empty()) {
        // Sliced, so a terminate request (it has no notification) is seen.
        wakeCv_.wait_for(lock.native(), std::chrono::milliseconds(kStopPollMs));
      }
      if (endingLocked(terminate)) {
        running_ = false;
        return;
      }
      head = pending_.front().entry;
      sink = newestSink_;
      postingSequence_ = head.sequence;
    }
    // If record 5 fails twice, failures is 2; once 5 is delivered or dropped at the limit, head 6
    // starts again from 0.
    if (head.sequence != failingSequence) {
      failingSequence = head.sequence;
      failures = 0;
    }
    const Attempt result = attempt(head, sink);
    if (result.outcome == AttemptOutcome::Delivered) {
      finish(head.sequence);
      continue;
    }
    if (result.outcome == AttemptOutcome::Final) {
      finish(head.sequence);
      ctx_.log.write("Service CallLog Delivery Dropped " + recordName(head) + ": " + result.what +
                     " : ");
      continue;
    }
    {
      platform::MutexLock lock(mu_);
      postingSequence_ = 0;  // waiting now: the limit may drop it
    }
    ++failures;
    // A Retry-After from the server wins over the computed backoff.
    const int64_t delayMs = result.retryAfterMs.value_or(backoffDelayMs(failures, jitter()));
    ctx_.log.write("Service CallLog Delivery Failed " + recordName(head) + ": " + result.what +
                   ", next attempt " + atClock(delayMs) + " : ");
    // The result is not needed: the loop top checks for an ending outbox under mu_ either way.
    waitUnlessEnding(delayMs, terminate);
  }
}

// A blank URL is Final, so the record is dropped and logged instead of retried forever. Each post
// carries the guid as idempotency key and the sequence number, plus signature headers over the
// body at the current time. No answer means Retry; otherwise classifyAttempt picks the outcome
// from the status code, and Retry-After is read only for Retry.
CallLogOutbox::Attempt CallLogOutbox::attempt(const OutboxEntry& entry,
                                              const EventSinkSettings& sink) {
  // Nowhere to send it: as with one attempt, nothing goes out.
  if (platform::trimControlAndBlank(sink.CallLogBaseURL).empty()) {
    return Attempt{AttemptOutcome::Final, "no call-log URL"};
  }
  UploadRequest request = postRequest(sink.CallLogBaseURL, sink.CallLogResource);
  request.connectTimeoutMs = request.readTimeoutMs = eventPostTimeoutMs(sink.CallLogTimeout);
  request.body = entry.record;
  request.extraHeaders = {{kIdempotencyKeyHeader, entry.guid},
                          {kSequenceHeader, std::to_string(entry.sequence)}};
  for (platform::HttpHeader& h :
       signatureHeaders(sink.CallLogSigningKey, ctx_.clock.unixSeconds(), request.body)) {
    request.extraHeaders.push_back(std::move(h));
  }
  // Counted with the other event posts, whatever the mode.
  platform::HttpError error;
  const std::optional<UploadAnswer> answer =
      sendCountedRequest(request, ctx_, PostStream::Event, &error);
  if (!answer) {
    return Attempt{AttemptOutcome::Retry,
                   std::string("no answer (") + platform::toString(error.kind) + ")"};
  }
  Attempt out{classifyAttempt(answer->statusCode), "HTTP " + std::to_string(answer->statusCode)};
  if (out.outcome == AttemptOutcome::Retry) {
    out.retryAfterMs = retryAfterDelayMs(answer->retryAfter, ctx_.clock.unixSeconds());
  }
  return out;
}

// Pops only if the head is still this record, so a record already removed and marked at the limit
// is not marked twice.
void CallLogOutbox::finish(uint64_t sequence) {
  platform::MutexLock lock(mu_);
  postingSequence_ = 0;
  // Dropped at the limit while it was being sent: already marked.
  if (pending_.empty() || pending_.front().entry.sequence != sequence) return;
  pending_.pop_front();
  markLocked(sequence);
}

// The hook makes the backoff deterministic; without it the jitter is uniform in [0, 1).
double CallLogOutbox::jitter() {
  if (hooks_.jitter) return hooks_.jitter();
  return std::uniform_real_distribution<double>(0.0, 1.0)(random_);
}

// Adds the delay to local time on a millisecond count, so the day rolls over: 23:59:50 plus 15000
// ms gives "00:00:05".
std::string CallLogOutbox::atClock(int64_t delayMs) {
  const platform::LocalDateTime t =
      platform::fromMsSince1899(platform::msSince1899(ctx_.clock.localNow()) + delayMs);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return buf;
}

// Empty until the journal has been opened; the oldest age is measured from the head record's
// acceptance on the monotonic clock.
std::optional<OutboxStats> CallLogOutbox::stats() const {
  platform::MutexLock lock(mu_);
  if (!journal_) return std::nullopt;
  OutboxStats s;
  s.depth = pending_.size();
  if (!pending_.empty()) {
    s.oldestAgeMs =
        std::max<int64_t>(0, ctx_.clock.monotonicMs() - pending_.front().acceptedMonotonicMs);
  }
  return s;
}

// running_ stays true from ensureDelivery's claim until deliver returns or the start fails.
bool CallLogOutbox::deliveryRunning() const {
  platform::MutexLock lock(mu_);
  return running_;
}

}  // namespace callerid
