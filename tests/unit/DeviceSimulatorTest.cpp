// The simulated device library, driven through its exported entry points the
// way the host drives it: dlopen, dlsym, the maker's signatures.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/DeviceAbi.h"
#include "tests/support/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using SimResetFn = int (*)();

fs::path builtLibrary() {
  const char* dir = std::getenv("CALLERID_BUILD_DIR");
  fs::path base = (dir != nullptr && *dir != '\0')
                      ? fs::path(dir)
                      : fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  return base / "bin" / "libDllOrvaneCaller.so";
}

fs::path shippedScenarios() { return fs::path(CALLERID_SOURCE_DIR) / "devicesim" / "scenarios"; }

std::string narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

enum class Entry {
  None,
  Answer,
  CallerId,
  HookOn,
  HookOff,
  DialNumber,
  Ring,
  LineChange,
  MissedCall,
  DeviceDisConnect
};

// Each test gets a private copy of the library in a fresh directory: its own
// state (a second dlopen of one path would share it) and its own place for a
// scenario file next to the library.
class DeviceSimulatorTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::path library = builtLibrary();
    ASSERT_TRUE(fs::exists(library)) << library << " missing; build the DllOrvaneCaller target";
    std::string pattern = (fs::temp_directory_path() / "devicesim-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::copy_file(library, dir_ / "libDllOrvaneCaller.so");
    unsetenv("ORVANE_SIM_SCENARIO");
    handle_ = dlopen((dir_ / "libDllOrvaneCaller.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    bind(newAnswer_, "GetNewAnswer");
    bind(answer_, "GetAnswer");
    bind(hookOff_, "GetHockOff");
    bind(lineDisconnect_, "GetLineDisconnect");
    bind(hookOn_, "GetHockOn");
    bind(ring_, "GetRing");
    bind(missed_, "GetMissedCall");
    bind(callerId_, "GetCallerID");
    bind(dialNumber_, "GetDialNumber2");
    bind(deviceConnect_, "GetDeviceConnect");
    bind(deviceDisConnect_, "GetDeviceDisConnect");
    bind(firmware_, "GetFirmware_Ver");
    bind(lineNo_, "Get_Line_NO");
    bind(verDevice_, "GetVerDevice");
    bind(lineStatus_, "GetLineStatus");
    bind(verDll_, "GetVerDll");
    bind(reset_, "SimReset");
  }

  void TearDown() override {
    unsetenv("ORVANE_SIM_SCENARIO");
    if (handle_ != nullptr) dlclose(handle_);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  template <typename Fn>
  void bind(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(dlsym(handle_, name));
    ASSERT_NE(fn, nullptr) << name << " not exported";
  }

  fs::path write(const std::string& name, const std::string& text) {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Points the library at a new scenario file and restarts it; returns what
  // SimReset reports (problem count, or -1 for no scenario).
  int play(const std::string& text, const std::string& name = "scenario.sim") {
    setenv("ORVANE_SIM_SCENARIO", write(name, text).c_str(), 1);
    return reset_();
  }

  int poll() {
    std::string buffer(300, ' ');
    return newAnswer_(buffer.data());
  }

  std::vector<int> polls(int n) {
    std::vector<int> codes;
    for (int i = 0; i < n; ++i) codes.push_back(poll());
    return codes;
  }

  // Calls the entry point with sentinel values in every out and checks that
  // the outs the host does not read are written as 0.
  void read(Entry entry, short& line, std::string& text) {
    short a = 77, b = 77;
    line = 77;
    std::string buffer;
    switch (entry) {
      case Entry::Answer: answer_(&a, &line); break;
      case Entry::HookOff: hookOff_(&a, &line); break;
      case Entry::LineChange: lineDisconnect_(&a, &line); break;
      case Entry::HookOn: hookOn_(&a, &line, &b); break;
      case Entry::Ring: ring_(&a, &line, &b); break;
      case Entry::MissedCall: missed_(&a, &line, &b); break;
      case Entry::CallerId:
        buffer.assign(300, ' ');
        callerId_(&a, &line, buffer.data());
        break;
      case Entry::DialNumber:
        buffer.assign(100, ' ');
        dialNumber_(&a, &line, buffer.data());
        break;
      case Entry::DeviceDisConnect:
        deviceDisConnect_(&a);
        line = 0;
        break;
      case Entry::None: a = line = 0; break;
    }
    EXPECT_EQ(a, 0);
    if (b != 77) {  // only the three-short entry points have it
      EXPECT_EQ(b, 0);
    }
    auto last = buffer.find_last_not_of(' ');
    text = last == std::string::npos ? "" : buffer.substr(0, last + 1);
  }

  std::u16string wide(WideOutFn fn) {
    OrvaneWide out = nullptr;
    fn(&out);
    EXPECT_NE(out, nullptr);
    if (out == nullptr) return {};
    std::u16string text(out);
    std::free(out);
    return text;
  }

  short deviceLineCount() {
    short a = 77, b = 77, count = 77;
    deviceConnect_(&a, &b, &count);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    return count;
  }

  fs::path dir_;
  void* handle_ = nullptr;
  GetNewAnswerFn newAnswer_ = nullptr;
  LineFn2 answer_ = nullptr, hookOff_ = nullptr, lineDisconnect_ = nullptr;
  LineFn3 hookOn_ = nullptr, ring_ = nullptr, missed_ = nullptr;
  LineTextFn callerId_ = nullptr, dialNumber_ = nullptr;
  DeviceConnectFn deviceConnect_ = nullptr;
  DeviceDisConnectFn deviceDisConnect_ = nullptr;
  WideOutFn firmware_ = nullptr, lineNo_ = nullptr, verDevice_ = nullptr, lineStatus_ = nullptr,
            verDll_ = nullptr;
  SimResetFn reset_ = nullptr;
};

TEST_F(DeviceSimulatorTest, EachEventIsPolledThenAnsweredByItsEntryPoint) {
  struct Row {
    const char* line;
    int code;
    Entry entry;
    short expectedLine;
    const char* expectedText;
  };
  const Row rows[] = {
      {"answer 1", 1, Entry::Answer, 1, ""},
      {"caller 2 5551234", 2, Entry::CallerId, 2, "5551234"},
      {"hook-on 3", 3, Entry::HookOn, 3, ""},
      {"hook-off 4", 4, Entry::HookOff, 4, ""},
      {"dial 5 *21#", 5, Entry::DialNumber, 5, "*21#"},
      {"ring 6", 6, Entry::Ring, 6, ""},
      {"line-disconnect 7", 7, Entry::LineChange, 7, ""},
      {"missed 8", 8, Entry::MissedCall, 8, ""},
      {"line-connect 2", 20, Entry::LineChange, 2, ""},
      {"device-disconnect", 10, Entry::DeviceDisConnect, 0, ""},
      {"code 15", 15, Entry::None, 0, ""},
      {"code 2 4 \"0 800 12\"", 2, Entry::CallerId, 4, "0 800 12"},
      {"caller 9 \"say \\\"hi\\\" \\\\ bye\"", 2, Entry::CallerId, 9, "say \"hi\" \\ bye"},
      {"dial 1 \"\"", 5, Entry::DialNumber, 1, ""},
      {"ring -3", 6, Entry::Ring, -3, ""},
  };
  std::string scenario;
  for (const auto& row : rows) scenario += std::string(row.line) + "\n";
  ASSERT_EQ(play(scenario), 0);

  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(poll(), row.code);
    short line;
    std::string text;
    read(row.entry, line, text);
    EXPECT_EQ(line, row.expectedLine);
    EXPECT_EQ(text, row.expectedText);
  }
  // A non-looping scenario falls silent at its end; entry points keep
  // answering the latest event of their own kind.
  EXPECT_EQ(polls(5), std::vector<int>(5, 0));
  short line;
  std::string text;
  read(Entry::Answer, line, text);
  EXPECT_EQ(line, 1);
  read(Entry::CallerId, line, text);
  EXPECT_EQ(line, 9);
  EXPECT_EQ(text, "say \"hi\" \\ bye");
}

TEST_F(DeviceSimulatorTest, DeviceConnectAnswersItsRetrySequences) {
  // Before any device connect the box reports nothing.
  EXPECT_EQ(deviceLineCount(), 0);
  EXPECT_EQ(wide(lineNo_), u"");
  EXPECT_FALSE(wide(verDll_).empty());

  ASSERT_EQ(play("device-connect count=8 line-no=\"\" line-no=\"\" line-no=-1 status=\"Not Found\" "
                 "status=33310000 serial=SN-42 firmware=\"R\xC3\xA9v 2.1\"\n"
                 "device-connect count=4\n"),
            0);
  EXPECT_EQ(poll(), 9);
  EXPECT_EQ(deviceLineCount(), 8);
  EXPECT_EQ(wide(firmware_), u"R\u00E9v 2.1");
  EXPECT_EQ(wide(verDevice_), u"SN-42");
  for (const char16_t* expected : {u"", u"", u"-1", u"-1", u"-1"})
    EXPECT_EQ(wide(lineNo_), expected);
  for (const char16_t* expected : {u"Not Found", u"33310000", u"33310000"})
    EXPECT_EQ(wide(lineStatus_), expected);

  // The next connect starts its own sequences; omitted keys take defaults
  // that the host reads as that many idle lines.
  EXPECT_EQ(poll(), 9);
  EXPECT_EQ(deviceLineCount(), 4);
  EXPECT_EQ(wide(lineNo_), u"004");
  EXPECT_EQ(wide(lineStatus_), u"3333");
  EXPECT_EQ(wide(verDevice_), u"SIM00000001");
  EXPECT_EQ(wide(firmware_), u"SIM-FW 1.0");
}

TEST_F(DeviceSimulatorTest, AnsiBuffersKeepTheirSpacesAndNul) {
  struct Row {
    Entry entry;
    std::size_t capacity;  // spaces the caller passes
    std::size_t textLength;
  };
  // clang-format off
  const Row rows[] = {
      {Entry::CallerId, 300, 0},   {Entry::CallerId, 300, 7},   {Entry::CallerId, 300, 299},
      {Entry::CallerId, 300, 300}, {Entry::CallerId, 300, 301}, {Entry::CallerId, 300, 900},
      {Entry::DialNumber, 100, 1}, {Entry::DialNumber, 100, 100}, {Entry::DialNumber, 100, 101},
      {Entry::DialNumber, 100, 400},
      // Callers that hand over fewer spaces than documented are not overrun.
      {Entry::CallerId, 10, 50},   {Entry::DialNumber, 3, 50},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.capacity) + " spaces, text of " +
                 std::to_string(row.textLength));
    std::string text;
    for (std::size_t i = 0; i < row.textLength; ++i) text += static_cast<char>('0' + i % 10);
    bool caller = row.entry == Entry::CallerId;
    ASSERT_EQ(play(std::string(caller ? "caller" : "dial") + " 3 \"" + text + "\"\n"), 0);
    ASSERT_EQ(poll(), caller ? 2 : 5);

    constexpr std::size_t kGuard = 32;
    std::vector<char> buffer(row.capacity + 1 + kGuard, '\x5A');
    std::memset(buffer.data(), ' ', row.capacity);
    buffer[row.capacity] = '\0';
    short a = 0, line = 0;
    (caller ? callerId_ : dialNumber_)(&a, &line, buffer.data());

    EXPECT_EQ(line, 3);
    std::size_t written = std::min(row.textLength, row.capacity);
    EXPECT_EQ(std::string(buffer.data(), written), text.substr(0, written));
    EXPECT_EQ(std::string(buffer.data() + written, row.capacity - written),
              std::string(row.capacity - written, ' '));
    EXPECT_EQ(buffer[row.capacity], '\0');
    EXPECT_EQ(std::string(buffer.end() - kGuard, buffer.end()), std::string(kGuard, '\x5A'));
  }
}

TEST_F(DeviceSimulatorTest, IdleCountsPollsAndWaitCountsRealTime) {
  ASSERT_EQ(play("idle 3\nanswer 1\nidle 1\nanswer 2\n"), 0);
  EXPECT_EQ(polls(7), (std::vector<int>{0, 0, 0, 1, 0, 1, 0}));

  ASSERT_EQ(play("wait 150ms\nring 4\nwait 0.05s\nring 5\n"), 0);
  // The wait starts at the first poll that reaches it, not at load time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(poll(), 0);
  int code = 0;
  callerid::testing::waitFor(
      [&] {
        code = poll();
        return code != 0;
      },
      std::chrono::seconds(2), std::chrono::milliseconds(10));
  EXPECT_EQ(code, 6);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
  EXPECT_EQ(poll(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(poll(), 6);
  short line;
  std::string text;
  read(Entry::Ring, line, text);
  EXPECT_EQ(line, 5);
}

TEST_F(DeviceSimulatorTest, RepeatPlaysBlocksAndLoops) {
  struct Row {
    const char* scenario;
    int problems;
    std::vector<int> codes;
  };
  // clang-format off
  const Row rows[] = {
      {"repeat 2\nanswer 1\nend\nring 2\n", 0, {1, 1, 6, 0, 0}},
      {"repeat 2\n  repeat 2\n    answer 1\n  end\n  ring 2\nend\n", 0, {1, 1, 6, 1, 1, 6, 0}},
      {"ring 2\nrepeat\n  answer 1\n  idle 1\nend\n", 0, {6, 1, 0, 1, 0, 1, 0, 1}},
      {"repeat forever\nhook-on 1\nend\nring 2\n", 0, {3, 3, 3, 3}},
      {"repeat 0\nanswer 1\nend\nring 2\n", 0, {6, 0}},
      // A block without anything that takes a poll would spin the host's
      // poll forever; it is dropped instead.
      {"answer 1\nrepeat\n# nothing here\nend\nring 2\n", 1, {1, 6, 0}},
      {"repeat\n  repeat 0\n    answer 1\n  end\nend\nring 2\n", 1, {6, 0}},
      {"repeat 2\nanswer 1\n", 1, {1, 1, 0}},               // closed at the end of the file
      {"repeat two\nanswer 1\nend\nring 2\n", 1, {1, 6, 0}},  // bad count: the block plays once
      {"answer 1\nend\nring 2\n", 1, {1, 6, 0}},            // end without repeat
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scenario);
    EXPECT_EQ(play(row.scenario), row.problems);
    EXPECT_EQ(polls(static_cast<int>(row.codes.size())), row.codes);
  }
}

TEST_F(DeviceSimulatorTest, MalformedLineIsSkippedAndPlayGoesOn) {
  const char* badLines[] = {
      "answr 1",
      "answer",
      "answer one",
      "answer 40000",
      "answer 1 2",
      "caller 2",
      "dial 3 \"12",
      "idle 0",
      "idle -2",
      "idle",
      "idle 3 polls",
      "wait 5",
      "wait 0ms",
      "wait 1.2345s",
      "wait 90000s",
      "wait -1s",
      "device-connect 8",
      "device-connect count=x",
      "device-connect colour=red",
      "code 256",
      "code 15 1",
      "device-disconnect 1",
      "\x01\xFF\xFE",
  };
  for (const char* bad : badLines) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(play(std::string("answer 1\n") + bad + "\nring 2\n"), 1);
    EXPECT_EQ(polls(3), (std::vector<int>{1, 6, 0}));
  }
}

TEST_F(DeviceSimulatorTest, ReadsCommentsCrLfBomAndQuotedHashes) {
  ASSERT_EQ(play("\xEF\xBB\xBF# a call on line 2\r\n"
                 "\r\n"
                 "   CALLER 2 5551234   # the number\r\n"
                 "\tdial 2 *21#\r\n"
                 "dial 2 \"#31#\"\r\n"
                 "dial 2 #31#\r\n"),  // an unquoted word starting with # is a comment
            1);
  EXPECT_EQ(poll(), 2);
  short line;
  std::string text;
  read(Entry::CallerId, line, text);
  EXPECT_EQ(text, "5551234");
  EXPECT_EQ(poll(), 5);
  read(Entry::DialNumber, line, text);
  EXPECT_EQ(text, "*21#");
  EXPECT_EQ(poll(), 5);
  read(Entry::DialNumber, line, text);
  EXPECT_EQ(text, "#31#");
  EXPECT_EQ(poll(), 0);
}

TEST_F(DeviceSimulatorTest, WithoutScenarioTheDeviceIsSilent) {
  // Nothing named and nothing next to the library.
  EXPECT_EQ(polls(20), std::vector<int>(20, 0));
  EXPECT_EQ(reset_(), -1);
  short line;
  std::string text;
  for (Entry entry :
       {Entry::Answer, Entry::CallerId, Entry::HookOn, Entry::DialNumber, Entry::LineChange}) {
    read(entry, line, text);
    EXPECT_EQ(line, 0);
    EXPECT_EQ(text, "");
  }
  EXPECT_EQ(wide(lineStatus_), u"");

  // A named file that does not exist wins over the one next to the library.
  write("DllOrvaneCaller.sim", "answer 1\n");
  setenv("ORVANE_SIM_SCENARIO", (dir_ / "missing.sim").c_str(), 1);
  EXPECT_EQ(reset_(), -1);
  EXPECT_EQ(polls(3), std::vector<int>(3, 0));

  EXPECT_EQ(play(""), 0);
  EXPECT_EQ(polls(3), std::vector<int>(3, 0));
}

TEST_F(DeviceSimulatorTest, FindsTheScenarioNextToTheLibrary) {
  // No SimReset: the first poll looks for the scenario itself, as in the host.
  write("DllOrvaneCaller.sim", "idle 2\nhook-off 3\n");
  EXPECT_EQ(polls(4), (std::vector<int>{0, 0, 4, 0}));
}

TEST_F(DeviceSimulatorTest, ChangedScenarioPlaysFromItsTop) {
  ASSERT_EQ(play("answer 1\nanswer 2\nanswer 3\n", "a.sim"), 0);
  EXPECT_EQ(poll(), 1);

  // Another file named in the environment: picked up by the next poll.
  setenv("ORVANE_SIM_SCENARIO", write("b.sim", "ring 5\nring 6\n").c_str(), 1);
  EXPECT_EQ(poll(), 6);
  short line;
  std::string text;
  read(Entry::Ring, line, text);
  EXPECT_EQ(line, 5);
  read(Entry::Answer, line, text);
  EXPECT_EQ(line, 0) << "answers reset with the scenario";

  // The same file rewritten.
  fs::path b = write("b.sim", "missed 7\n");
  fs::last_write_time(b, fs::last_write_time(b) + std::chrono::seconds(2));
  EXPECT_EQ(poll(), 8);
  EXPECT_EQ(poll(), 0);

  EXPECT_EQ(reset_(), 0);
  EXPECT_EQ(poll(), 8);
}

TEST_F(DeviceSimulatorTest, ShippedCallScenarioClearsTheGateThenCalls) {
  setenv("ORVANE_SIM_SCENARIO", (shippedScenarios() / "call.sim").c_str(), 1);
  ASSERT_EQ(reset_(), 0);
  std::vector<std::pair<int, int>> events;  // poll number (from 1), code
  for (int n = 1; n <= 300; ++n)
    if (int code = poll(); code != 0) events.emplace_back(n, code);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], std::make_pair(1, 9));
  EXPECT_EQ(events[1].second, 2);
  EXPECT_GE(events[1].first, 16) << "the host ignores call events in its first 15 polls";
  EXPECT_EQ(events[2].second, 1);
  EXPECT_EQ(events[3].second, 3);
  short line;
  std::string text;
  read(Entry::CallerId, line, text);
  EXPECT_EQ(line, 2);
  EXPECT_EQ(text, "5551234");
  read(Entry::Answer, line, text);
  EXPECT_EQ(line, 2);
  read(Entry::HookOn, line, text);
  EXPECT_EQ(line, 2);
  EXPECT_EQ(deviceLineCount(), 8);
}

TEST_F(DeviceSimulatorTest, ShippedDemoScenarioLoadsCleanly) {
  setenv("ORVANE_SIM_SCENARIO", (shippedScenarios() / "demo.sim").c_str(), 1);
  ASSERT_EQ(reset_(), 0);
  EXPECT_EQ(poll(), 9);
  EXPECT_EQ(deviceLineCount(), 8);
  std::u16string status;
  for (int i = 0; i < 5; ++i) status = wide(lineStatus_);
  EXPECT_EQ(status.size(), 8u);
  EXPECT_NE(status.find(u'0'), std::u16string::npos) << narrow(status);
}

// The demo connects at once, so a newcomer's first log shows no errors; the
// retry path has a scenario of its own. The answers the host sees at the
// connect, in the order it asks.
TEST_F(DeviceSimulatorTest, ShippedScenariosConnectAsTheirNotesSay) {
  struct Case {
    const char* file;
    std::vector<std::u16string> lineNo;  // successive Get_Line_NO answers
    std::vector<std::u16string> status;  // successive GetLineStatus answers
  };
  const Case cases[] = {
      {"demo.sim", {u"008"}, {u"33413230"}},
      {"retries.sim", {u"", u"-1", u"-1"}, {u"Not Found", u"33333333"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    setenv("ORVANE_SIM_SCENARIO", (shippedScenarios() / c.file).c_str(), 1);
    ASSERT_EQ(reset_(), 0) << "problems in the shipped scenario";
    EXPECT_EQ(poll(), 9);
    EXPECT_EQ(deviceLineCount(), 8);
    for (const auto& expected : c.lineNo) EXPECT_EQ(narrow(wide(lineNo_)), narrow(expected));
    for (const auto& expected : c.status) EXPECT_EQ(narrow(wide(lineStatus_)), narrow(expected));
  }
}

}  // namespace
