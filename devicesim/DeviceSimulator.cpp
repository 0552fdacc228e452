#include "devicesim/DeviceSimulator.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "devicesim/SimulatorHost.h"

namespace callerid::devicesim {
namespace {

constexpr const char* kScenarioFileName = "DllOrvaneCaller.sim";
// A scenario is a hand-written script; anything this big is the wrong file,
// and reading it whole would cost the host memory for nothing.
constexpr std::uintmax_t kMaxScenarioBytes = 4u << 20;
constexpr std::size_t kMaxReportedProblems = 20;
// Every repeat block left after parsing takes a poll per iteration, so this
// only guards against a mistake in that promise: a poll never spins.
constexpr int kMaxControlStepsPerPoll = 100000;

// Problems go to the host's stderr: a daemon's journal shows them, and a
// Windows service simply has nowhere to print them.
void report(const std::string& message) {
  std::string line = "DllOrvaneCaller (simulated): " + message + "\n";
  std::fputs(line.c_str(), stderr);
}

std::string display(const std::filesystem::path& path) {
  // u8string keeps non-ASCII Windows paths readable in the message.
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

DeviceSimulator& DeviceSimulator::instance() {
  static DeviceSimulator simulator;
  return simulator;
}

DeviceSimulator::Source DeviceSimulator::currentSource() {
  Source source;
  if (auto fromEnvironment = scenarioPathFromEnvironment()) {
    source.path = *fromEnvironment;
    source.fromEnvironment = true;
  } else {
    if (!libraryPathKnown_) {
      libraryPath_ = libraryFilePath();
      libraryPathKnown_ = true;
    }
    if (libraryPath_.empty()) return source;
    source.path = libraryPath_.parent_path() / kScenarioFileName;
  }
  std::error_code ec;
  source.exists = std::filesystem::is_regular_file(source.path, ec);
  if (source.exists) {
    source.size = std::filesystem::file_size(source.path, ec);
    if (ec) source.size = 0;
    source.modified = std::filesystem::last_write_time(source.path, ec);
    if (ec) source.modified = {};
  }
  return source;
}

int DeviceSimulator::load(const Source& source) {
  loaded_ = true;
  loadedSource_ = source;
  scenario_ = Scenario{};
  pc_ = 0;
  stepStarted_ = false;
  idleLeft_ = 0;
  lastEvents_ = {};
  device_.reset();
  lineNumberCursor_ = statusCursor_ = serialCursor_ = firmwareCursor_ = 0;
  repeatsLeft_.clear();

  if (!source.exists) {
    // The file next to the library is optional; a named one that is missing
    // is worth a word, or a typo in the variable looks like a dead device.
    if (source.fromEnvironment)
      report("scenario " + display(source.path) + " not found; the device stays silent");
    return -1;
  }
  if (source.size > kMaxScenarioBytes) {
    report("scenario " + display(source.path) + " is larger than 4 MiB; the device stays silent");
    return -1;
  }
  std::ifstream in(source.path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    report("scenario " + display(source.path) + " cannot be read; the device stays silent");
    return -1;
  }
  scenario_ = parseScenario(text);
  repeatsLeft_.assign(scenario_.steps.size(), 0);
  const auto& problems = scenario_.problems;
  for (std::size_t i = 0; i < problems.size() && i < kMaxReportedProblems; ++i)
    report(display(source.path) + ": " + problems[i]);
  if (problems.size() > kMaxReportedProblems)
    report(display(source.path) + ": " + std::to_string(problems.size() - kMaxReportedProblems) +
           " more problems not shown");
  return static_cast<int>(problems.size());
}

int DeviceSimulator::reset() {
  callerid::platform::MutexLock lock(mu_);
  return load(currentSource());
}

unsigned char DeviceSimulator::poll() {
  callerid::platform::MutexLock lock(mu_);
  Source source = currentSource();
  if (!loaded_ || !(source == loadedSource_)) load(source);

  const auto& steps = scenario_.steps;
  for (int budget = kMaxControlStepsPerPoll; budget > 0; --budget) {
    if (pc_ >= steps.size()) return 0;
    const Step& step = steps[pc_];
    switch (step.kind) {
      case Step::Kind::Event:
        ++pc_;
        apply(step);
        return step.code;
      case Step::Kind::IdlePolls:
        if (!stepStarted_) {
          idleLeft_ = step.count;
          stepStarted_ = true;
        }
        if (--idleLeft_ == 0) {
          stepStarted_ = false;
          ++pc_;
        }
        return 0;
      case Step::Kind::Wait: {
        auto now = std::chrono::steady_clock::now();
        if (!stepStarted_) {
          waitUntil_ = now + step.duration;
          stepStarted_ = true;
          return 0;
        }
        if (now < waitUntil_) return 0;
        // The time is up: this same poll goes on to the next step, so the
        // gap between the events around a wait is the wait, not a poll more.
        stepStarted_ = false;
        ++pc_;
        break;
      }
      case Step::Kind::RepeatBegin:
        if (!step.forever && step.count == 0) {
          pc_ = step.partner + 1;
        } else {
          repeatsLeft_[pc_] = step.count;
          ++pc_;
        }
        break;
      case Step::Kind::RepeatEnd: {
        const Step& begin = steps[step.partner];
        if (begin.forever || --repeatsLeft_[step.partner] > 0)
          pc_ = step.partner + 1;
        else
          ++pc_;
        break;
      }
    }
  }
  return 0;
}

void DeviceSimulator::apply(const Step& event) {
  Channel channel;
  switch (event.code) {
    case 1: channel = Channel::Answer; break;
    case 2: channel = Channel::CallerId; break;
    case 3: channel = Channel::HookOn; break;
    case 4: channel = Channel::HookOff; break;
    case 5: channel = Channel::DialNumber; break;
    case 6: channel = Channel::Ring; break;
    case 7:
    case 20: channel = Channel::LineChange; break;
    case 8: channel = Channel::MissedCall; break;
    case 9:
      if (event.device) {
        device_ = event.device;
        lineNumberCursor_ = statusCursor_ = serialCursor_ = firmwareCursor_ = 0;
      }
      return;
    default: return;  // device disconnect and unknown codes carry nothing
  }
  lastEvents_[static_cast<std::size_t>(channel)] = LineEvent{event.line, event.text};
}

DeviceSimulator::LineEvent DeviceSimulator::lastEvent(Channel channel) {
  callerid::platform::MutexLock lock(mu_);
  return lastEvents_[static_cast<std::size_t>(channel)];
}

short DeviceSimulator::lineCount() {
  callerid::platform::MutexLock lock(mu_);
  return device_ ? device_->lineCount : 0;
}

std::u16string DeviceSimulator::next(const std::vector<std::u16string> DeviceProfile::*list,
                                     std::size_t DeviceSimulator::*cursorMember) {
  callerid::platform::MutexLock lock(mu_);
  if (!device_) return {};
  const auto& answers = (*device_).*list;
  if (answers.empty()) return {};
  std::size_t& cursor = this->*cursorMember;
  std::size_t index = cursor < answers.size() ? cursor : answers.size() - 1;
  if (cursor < answers.size()) ++cursor;
  return answers[index];
}

std::u16string DeviceSimulator::nextLineNumberText() {
  return next(&DeviceProfile::lineNumberTexts, &DeviceSimulator::lineNumberCursor_);
}
std::u16string DeviceSimulator::nextStatusText() {
  return next(&DeviceProfile::statusTexts, &DeviceSimulator::statusCursor_);
}
std::u16string DeviceSimulator::nextSerial() {
  return next(&DeviceProfile::serials, &DeviceSimulator::serialCursor_);
}
std::u16string DeviceSimulator::nextFirmware() {
  return next(&DeviceProfile::firmwares, &DeviceSimulator::firmwareCursor_);
}

}  // namespace callerid::devicesim
