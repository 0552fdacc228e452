#pragma once
// The state of one loaded copy of the simulated library: the scenario being
// played, where it is in it, and the values each entry point answers.
//
// Thread rules: every public member may be called from any thread; one mutex
// serialises them (the host polls from a single thread, so it is never
// contended). No member throws past the entry points: they catch everything.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "devicesim/Scenario.h"
#include "platform/Mutex.h"

namespace callerid::devicesim {

class DeviceSimulator {
 public:
  // Which entry point a line event is answered by. Codes 7 and 20 share
  // GetLineDisconnect.
  enum class Channel {
    Answer,
    CallerId,
    HookOn,
    HookOff,
    DialNumber,
    Ring,
    LineChange,
    MissedCall,
    Count
  };

  struct LineEvent {
    short line = 0;
    std::string text;
  };

  // The instance of this library copy; created on first use, not at load, so
  // nothing runs under the platform loader's lock.
  static DeviceSimulator& instance();

  // GetNewAnswer: plays one poll of the scenario and returns its code (0 for
  // a pause, after the end, or with no scenario). Before playing, it reloads
  // the scenario and starts from the top if the scenario's source changed
  // (another ORVANE_SIM_SCENARIO, or the file was written since).
  unsigned char poll();

  // Reloads the scenario and plays it from the top with every answer reset.
  // Returns -1 when there is no scenario, else the number of problems found
  // (lines skipped, blocks repaired or dropped).
  int reset();

  // The line (and text) of the latest event of this channel, or line 0 and ""
  // when none has been played since the (re)load.
  LineEvent lastEvent(Channel channel);

  // The line count of the latest device connect (0 before the first).
  short lineCount();

  // The next answer of the latest device connect's sequences ("" before the
  // first device connect).
  std::u16string nextLineNumberText();
  std::u16string nextStatusText();
  std::u16string nextSerial();
  std::u16string nextFirmware();

 private:
  struct Source {
    std::filesystem::path path;  // empty: no place to look
    bool fromEnvironment = false;
    bool exists = false;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    bool operator==(const Source&) const = default;
  };

  DeviceSimulator() = default;

  Source currentSource() REQUIRES(mu_);
  int load(const Source& source) REQUIRES(mu_);
  void apply(const Step& event) REQUIRES(mu_);
  // The next answer of `list`, stepping the cursor that `cursorMember` names.
  std::u16string next(const std::vector<std::u16string> DeviceProfile::*list,
                      std::size_t DeviceSimulator::*cursorMember) EXCLUDES(mu_);

  callerid::platform::Mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  Source loadedSource_ GUARDED_BY(mu_);
  std::filesystem::path libraryPath_ GUARDED_BY(mu_);
  bool libraryPathKnown_ GUARDED_BY(mu_) = false;

  Scenario scenario_ GUARDED_BY(mu_);
  std::size_t pc_ GUARDED_BY(mu_) = 0;        // next step to play
  bool stepStarted_ GUARDED_BY(mu_) = false;  // the step at pc_ (idle or wait) is under way
  std::uint64_t idleLeft_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point waitUntil_ GUARDED_BY(mu_){};
  std::vector<std::uint64_t> repeatsLeft_ GUARDED_BY(mu_);  // by index of the RepeatBegin step

  std::array<LineEvent, static_cast<std::size_t>(Channel::Count)> lastEvents_ GUARDED_BY(mu_){};
  std::shared_ptr<const DeviceProfile> device_ GUARDED_BY(mu_);
  std::size_t lineNumberCursor_ GUARDED_BY(mu_) = 0;
  std::size_t statusCursor_ GUARDED_BY(mu_) = 0;
  std::size_t serialCursor_ GUARDED_BY(mu_) = 0;
  std::size_t firmwareCursor_ GUARDED_BY(mu_) = 0;
};

}  // namespace callerid::devicesim
