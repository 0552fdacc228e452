// The exported entry points of the simulated DllOrvaneCaller library. They
// have the maker's signatures and calling convention; each one forwards to
// the DeviceSimulator and never lets an exception reach the host.
//
// Int16 outs that the host never reads are written as 0; null pointers are
// left alone. ANSI buffers are filled from their start, at most as far as the
// caller's spaces reach, and never terminated by us: the caller's NUL stays
// where it was and unused positions keep their spaces.

#include <cstddef>
#include <cstring>
#include <string>

#include "devicesim/DeviceSimulator.h"
#include "devicesim/SimulatorHost.h"
#include "platform/DeviceAbi.h"

namespace {

using callerid::devicesim::DeviceSimulator;
using Channel = DeviceSimulator::Channel;

DeviceSimulator& sim() { return DeviceSimulator::instance(); }

void put(short* out, short value) {
  if (out != nullptr) *out = value;
}

// `capacity` is the documented size; the NUL the caller placed after its
// spaces bounds it further, so a caller that passed a shorter buffer than
// documented is not overrun either.
void putText(char* buffer, std::size_t capacity, const std::string& text) {
  if (buffer == nullptr) return;
  const void* nul = std::memchr(buffer, 0, capacity);
  std::size_t room =
      nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer) : capacity;
  std::memcpy(buffer, text.data(), text.size() < room ? text.size() : room);
}

void putWide(OrvaneWide* out, const std::u16string& text) {
  if (out != nullptr) *out = callerid::devicesim::allocateWide(text);
}

int lineEvent2(Channel channel, short* a, short* line) {
  try {
    auto event = sim().lastEvent(channel);
    put(a, 0);
    put(line, event.line);
  } catch (...) {
  }
  return 0;
}

int lineEvent3(Channel channel, short* a, short* line, short* b) {
  put(b, 0);
  return lineEvent2(channel, a, line);
}

int lineText(Channel channel, short* a, short* line, char* buffer, std::size_t capacity) {
  try {
    auto event = sim().lastEvent(channel);
    put(a, 0);
    put(line, event.line);
    putText(buffer, capacity, event.text);
  } catch (...) {
  }
  return 0;
}

template <typename Next>
int wideOut(OrvaneWide* out, Next next) {
  try {
    putWide(out, next());
  } catch (...) {
  }
  return 0;
}

}  // namespace

extern "C" {

unsigned char ORVANE_API GetNewAnswer(char* buf300) {
  (void)buf300;  // the host ignores its content; a real box's text means nothing here
  try {
    return sim().poll();
  } catch (...) {
    return 0;
  }
}

int ORVANE_API GetAnswer(short* a, short* line) { return lineEvent2(Channel::Answer, a, line); }
int ORVANE_API GetHockOff(short* a, short* line) { return lineEvent2(Channel::HookOff, a, line); }
// Answers both line disconnect (code 7) and line connect (code 20).
int ORVANE_API GetLineDisconnect(short* a, short* line) {
  return lineEvent2(Channel::LineChange, a, line);
}

int ORVANE_API GetHockOn(short* a, short* line, short* b) {
  return lineEvent3(Channel::HookOn, a, line, b);
}
int ORVANE_API GetRing(short* a, short* line, short* b) {
  return lineEvent3(Channel::Ring, a, line, b);
}
int ORVANE_API GetMissedCall(short* a, short* line, short* b) {
  return lineEvent3(Channel::MissedCall, a, line, b);
}

int ORVANE_API GetCallerID(short* a, short* line, char* buf300) {
  return lineText(Channel::CallerId, a, line, buf300, 300);
}
int ORVANE_API GetDialNumber2(short* a, short* line, char* buf100) {
  return lineText(Channel::DialNumber, a, line, buf100, 100);
}

int ORVANE_API GetDeviceConnect(short* a, short* b, short* lineCount) {
  try {
    put(a, 0);
    put(b, 0);
    put(lineCount, sim().lineCount());
  } catch (...) {
  }
  return 0;
}

int ORVANE_API GetDeviceDisConnect(short* a) {
  put(a, 0);
  return 0;
}

int ORVANE_API GetFirmware_Ver(OrvaneWide* out) {
  return wideOut(out, [] { return sim().nextFirmware(); });
}
int ORVANE_API Get_Line_NO(OrvaneWide* out) {
  return wideOut(out, [] { return sim().nextLineNumberText(); });
}
int ORVANE_API GetVerDevice(OrvaneWide* out) {
  return wideOut(out, [] { return sim().nextSerial(); });
}
int ORVANE_API GetLineStatus(OrvaneWide* out) {
  return wideOut(out, [] { return sim().nextStatusText(); });
}
int ORVANE_API GetVerDll(OrvaneWide* out) {
  return wideOut(out, [] { return std::u16string(u"DllOrvaneCaller simulator 1.0"); });
}

// Not part of the maker's library: lets tests and demos restart the scenario
// from its top. Returns -1 when there is no scenario, else the number of
// problems found in it (skipped lines, repaired or dropped blocks).
int ORVANE_API SimReset(void) {
  try {
    return sim().reset();
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
