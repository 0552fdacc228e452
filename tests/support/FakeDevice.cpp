/*
 * Implements the scripted device behind a DeviceApi adapter. The nested Api forwards every call to
 * its FakeDevice under the device's mutex, so a test thread and a monitor's polling thread share
 * one queue. GetNewAnswer takes the next queued event and stores it as the current event, which
 * the line entry points then read. The connect entry points answer from the configured
 * ConnectAnswers. Each entry point other than GetNewAnswer goes through enter(), which records its
 * name and throws when it is marked failing.
 */
#include "tests/support/FakeDevice.h"

#include <stdexcept>

namespace callerid {

class FakeDevice::Api : public DeviceApi {
 public:
  explicit Api(FakeDevice& d) : d_(d) {}

  uint8_t GetNewAnswer() override {
    // The hook is copied under the lock but run after releasing it, so a hook that calls back into
    // this device does not try to take mu_ while it is already held.
    std::function<void()> hook;
    {
      platform::MutexLock lock(d_.mu_);
      hook = d_.pollHook_;
    }
    if (hook) hook();
    platform::MutexLock lock(d_.mu_);
    // Counted before the failure check, so a poll that throws still counts.
    ++d_.polls_;
    if (d_.failing_.count("GetNewAnswer")) throw std::runtime_error("GetNewAnswer failed");
    // With the queue drained the poll answers 0 and current_ keeps the last event taken.
    if (d_.next_ >= d_.queue_.size()) return 0;
    d_.current_ = d_.queue_[d_.next_++];
    // Events with code 0 are handed out but left out of calls().
    if (d_.current_.code != 0) d_.calls_.push_back("GetNewAnswer");
    return d_.current_.code;
  }
  short GetAnswer() override { return line("GetAnswer"); }
  LineText GetCallerID() override { return lineText("GetCallerID"); }
  short GetHockOn() override { return line("GetHockOn"); }
  short GetHockOff() override { return line("GetHockOff"); }
  LineText GetDialNumber2() override { return lineText("GetDialNumber2"); }
  short GetRing() override { return line("GetRing"); }
  short GetLineDisconnect() override { return line("GetLineDisconnect"); }
  short GetMissedCall() override { return line("GetMissedCall"); }
  short GetDeviceConnect() override {
    platform::MutexLock lock(d_.mu_);
    d_.enter("GetDeviceConnect");
    return d_.answers_.lineCount;
  }
  std::string GetFirmware_Ver() override {
    platform::MutexLock lock(d_.mu_);
    d_.enter("GetFirmware_Ver");
    return d_.answers_.firmware;
  }
  std::string Get_Line_NO() override {
    platform::MutexLock lock(d_.mu_);
    d_.enter("Get_Line_NO");
    return d_.nextText(d_.answers_.lineNo, d_.lineNoCalls_);
  }
  std::string GetVerDevice() override {
    platform::MutexLock lock(d_.mu_);
    d_.enter("GetVerDevice");
    return d_.answers_.serial;
  }
  std::string GetLineStatus() override {
    platform::MutexLock lock(d_.mu_);
    d_.enter("GetLineStatus");
    return d_.nextText(d_.answers_.lineStatus, d_.lineStatusCalls_);
  }
  void GetDeviceDisConnect() override {
    platform::MutexLock lock(d_.mu_);
    d_.enter("GetDeviceDisConnect");
  }

 private:
  short line(const char* name) {
    platform::MutexLock lock(d_.mu_);
    d_.enter(name);
    return d_.current_.line;
  }
  LineText lineText(const char* name) {
    platform::MutexLock lock(d_.mu_);
    d_.enter(name);
    return LineText{d_.current_.line, d_.current_.text};
  }

  FakeDevice& d_;
};

void FakeDevice::enter(const char* entryPoint) {
  calls_.push_back(entryPoint);
  if (failing_.count(entryPoint)) throw std::runtime_error(std::string(entryPoint) + " failed");
}

std::string FakeDevice::nextText(std::vector<std::string>& texts, size_t& calls) {
  if (texts.empty()) return {};
  // Past the end the last text repeats: with texts {"A","B"}, calls 0, 1 and 2 answer A, B and B.
  const size_t i = calls < texts.size() ? calls : texts.size() - 1;
  ++calls;
  return texts[i];
}

void FakeDevice::push(uint8_t code, short line, std::string text) {
  platform::MutexLock lock(mu_);
  queue_.push_back(Event{code, line, std::move(text)});
}

void FakeDevice::setConnectAnswers(ConnectAnswers answers) {
  platform::MutexLock lock(mu_);
  answers_ = std::move(answers);
  // New answers start again from their first text.
  lineNoCalls_ = 0;
  lineStatusCalls_ = 0;
}

void FakeDevice::failOn(const std::string& entryPoint) {
  platform::MutexLock lock(mu_);
  failing_.insert(entryPoint);
}

void FakeDevice::onPoll(std::function<void()> hook) {
  platform::MutexLock lock(mu_);
  pollHook_ = std::move(hook);
}

void FakeDevice::clearFailures() {
  platform::MutexLock lock(mu_);
  failing_.clear();
}

std::vector<std::string> FakeDevice::calls() const {
  platform::MutexLock lock(mu_);
  return calls_;
}

size_t FakeDevice::pendingEvents() const {
  platform::MutexLock lock(mu_);
  // next_ only advances while it is below the queue size, so this never wraps.
  return queue_.size() - next_;
}

size_t FakeDevice::polls() const {
  platform::MutexLock lock(mu_);
  return polls_;
}

// The adapter holds a reference to this device, not a copy.
std::unique_ptr<DeviceApi> FakeDevice::api() { return std::make_unique<Api>(*this); }

}  // namespace callerid
