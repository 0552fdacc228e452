#pragma once
// The scenario a simulated box plays: a flat list of steps compiled from the
// line-based text described in devicesim/README.md.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace callerid::devicesim {

// What a device-connect event reports. Each list is answered one element per
// call of its entry point; once exhausted, the last element repeats.
struct DeviceProfile {
  short lineCount = 8;
  std::vector<std::u16string> lineNumberTexts;  // Get_Line_NO
  std::vector<std::u16string> statusTexts;      // GetLineStatus
  std::vector<std::u16string> serials;          // GetVerDevice
  std::vector<std::u16string> firmwares;        // GetFirmware_Ver
};

struct Step {
  enum class Kind { Event, IdlePolls, Wait, RepeatBegin, RepeatEnd };
  Kind kind = Kind::Event;
  int sourceLine = 0;

  // Event: the poll code, the line and text handed to the matching entry
  // point, and for code 9 the device it reports (never null for code 9).
  unsigned char code = 0;
  short line = 0;
  std::string text;
  std::shared_ptr<const DeviceProfile> device;

  // IdlePolls: number of polls answered 0 (>= 1).
  // RepeatBegin: iterations (0 = skip the block) unless `forever`.
  std::uint64_t count = 0;
  bool forever = false;
  // Wait: real time that must pass, counted from the first poll that reaches it.
  std::chrono::milliseconds duration{0};
  // RepeatBegin: index of its RepeatEnd; RepeatEnd: index of its RepeatBegin.
  std::size_t partner = 0;
};

struct Scenario {
  std::vector<Step> steps;
  // One message per line that was skipped ("line 7: unknown keyword 'x'").
  std::vector<std::string> problems;
};

// Never throws on bad input: lines it cannot read are left out and reported
// in `problems`. Every repeat block left in `steps` takes at least one poll
// per iteration, so playing the result can never spin without returning.
Scenario parseScenario(std::string_view text);

}  // namespace callerid::devicesim
