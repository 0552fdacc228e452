#include "service/core/SharedState.h"

namespace callerid {

PublishedText::PublishedText(std::string initial)
    : text_(std::make_shared<const std::string>(std::move(initial))) {}

std::string PublishedText::get() const { return *snapshot(); }

std::shared_ptr<const std::string> PublishedText::snapshot() const {
  platform::MutexLock lock(mu_);
  return text_;
}

void PublishedText::set(std::string text) {
  auto next = std::make_shared<const std::string>(std::move(text));
  platform::MutexLock lock(mu_);
  text_.swap(next);
  // The old text (now in `next`) is released after the lock is dropped.
}

}  // namespace callerid
