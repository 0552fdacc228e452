// Binding the device library through its raw entry points, the shared
// library handle, and device texts on their way from the raw buffers through
// a monitor run. The "library" here is a table of this file's functions.

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "monitor/DeviceLibrary.h"
#include "platform/DeviceAbi.h"
#include "platform/Text.h"
#include "tests/support/MonitorFixture.h"

namespace callerid {
namespace {

// What the entry points saw and answer.
struct Script {
  unsigned char code = 5;    // what GetNewAnswer answers
  bool buffersBlank = true;  // every ANSI buffer arrived as N blanks and a NUL
  short line = 0;
  std::string text;                      // written into the ANSI buffer (no NUL added)
  bool terminate = false;                // write a NUL after the text
  const char16_t* lineStatus = nullptr;  // GetLineStatus: nullptr leaves the out alone
  int verDllCalls = 0;
};
// Kept at namespace scope because the extern "C" fakes below are plain functions and cannot carry
// state of their own; SetUp resets it for each test.
Script script;

// Expects the n-character buffer to hold exactly n blanks followed by a NUL at index n, so the
// buffer needs room for n + 1 characters.
bool blank(const char* buf, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (buf[i] != ' ') return false;
  }
  return buf[n] == '\0';
}

// Copies the scripted bytes with no terminator unless terminate is set. An unterminated text then
// ends at whatever the buffer already held, such as the NUL at index 300 that blank() checked.
void fill(char* buf) {
  std::memcpy(buf, script.text.data(), script.text.size());
  if (script.terminate) buf[script.text.size()] = '\0';
}

extern "C" {
unsigned char ORVANE_API FakeGetNewAnswer(char* buf) {
  // Each fake that receives a buffer folds its blank() check into buffersBlank, so one reused or
  // pre-filled buffer anywhere in a test fails the final check.
  script.buffersBlank &= blank(buf, 300);
  return script.code;
}
// The 99 and 98 written into the other outs let the tests see that the bound calls return the line
// out, not these values.
int ORVANE_API FakeLine2(short* a, short* line) {
  *a = 99;
  *line = script.line;
  return 0;
}
int ORVANE_API FakeLine3(short* a, short* line, short* b) {
  *a = 99;
  *b = 98;
  *line = script.line;
  return 0;
}
int ORVANE_API FakeCallerId(short*, short* line, char* buf) {
  script.buffersBlank &= blank(buf, 300);
  *line = script.line;
  fill(buf);
  return 0;
}
int ORVANE_API FakeDialNumber(short*, short* line, char* buf) {
  script.buffersBlank &= blank(buf, 100);
  *line = script.line;
  fill(buf);
  return 0;
}
// Writes six into the count out; GetDeviceConnect is expected to return it.
int ORVANE_API FakeDeviceConnect(short*, short*, short* lineCount) {
  *lineCount = 6;
  return 0;
}
int ORVANE_API FakeDeviceDisConnect(short* a) {
  *a = 1;
  return 0;
}
// Wide outs go through makeWideOut, and the test expects the bound call to return the same text,
// accented character included, as a narrow string.
int ORVANE_API FakeFirmware(OrvaneWide* out) {
  *out = platform::makeWideOut(u"FW \u00E9 1.0");
  return 0;
}
int ORVANE_API FakeLineNo(OrvaneWide* out) {
  *out = platform::makeWideOut(u"-1");
  return 0;
}
int ORVANE_API FakeSerial(OrvaneWide* out) {
  *out = platform::makeWideOut(u"SN-4711");
  return 0;
}
// With lineStatus unset, the out is left null; the bound GetLineStatus is expected to turn that
// into an empty string.
int ORVANE_API FakeLineStatus(OrvaneWide* out) {
  *out = script.lineStatus ? platform::makeWideOut(script.lineStatus) : nullptr;
  return 0;
}
int ORVANE_API FakeVerDll(OrvaneWide* out) {
  // Counts calls so the test can check that binding calls this entry point once.
  ++script.verDllCalls;
  *out = platform::makeWideOut(u"3.2");
  return 0;
}
}

// clang-format off
const char* const kRequiredInOrder[] = {
    "GetNewAnswer",     "GetAnswer",        "GetCallerID",  "GetHockOn",       "GetHockOff",
    "GetDialNumber2",   "GetRing",          "GetLineDisconnect", "GetMissedCall",
    "GetDeviceConnect", "Get_Line_NO",      "GetVerDevice", "GetFirmware_Ver", "GetLineStatus",
    "GetDeviceDisConnect"};

// Maps each looked-up name to its fake. Several names share a fake with the same parameters:
// GetAnswer, GetHockOff and GetLineDisconnect all use FakeLine2. GetVerDll is in this table but
// not in kRequiredInOrder, because binding works without it.
std::map<std::string, void*> allEntryPoints() {
  return {
      {"GetNewAnswer", reinterpret_cast<void*>(&FakeGetNewAnswer)},
      {"GetAnswer", reinterpret_cast<void*>(&FakeLine2)},
      {"GetCallerID", reinterpret_cast<void*>(&FakeCallerId)},
      {"GetHockOn", reinterpret_cast<void*>(&FakeLine3)},
      {"GetHockOff", reinterpret_cast<void*>(&FakeLine2)},
      {"GetDialNumber2", reinterpret_cast<void*>(&FakeDialNumber)},
      {"GetRing", reinterpret_cast<void*>(&FakeLine3)},
      {"GetLineDisconnect", reinterpret_cast<void*>(&FakeLine2)},
      {"GetMissedCall", reinterpret_cast<void*>(&FakeLine3)},
      {"GetDeviceConnect", reinterpret_cast<void*>(&FakeDeviceConnect)},
      {"Get_Line_NO", reinterpret_cast<void*>(&FakeLineNo)},
      {"GetVerDevice", reinterpret_cast<void*>(&FakeSerial)},
      {"GetFirmware_Ver", reinterpret_cast<void*>(&FakeFirmware)},
      {"GetLineStatus", reinterpret_cast<void*>(&FakeLineStatus)},
      {"GetDeviceDisConnect", reinterpret_cast<void*>(&FakeDeviceDisConnect)},
      {"GetVerDll", reinterpret_cast<void*>(&FakeVerDll)},
  };
}

// Shared by every library a loader creates, so lookups and unload counts add up across repeated
// loads.
struct LibraryRecord {
  std::vector<std::string> lookups;
  int unloads = 0;
};
// clang-format on

class TableLibrary : public platform::DynamicLibrary {
 public:
  TableLibrary(std::map<std::string, void*> symbols, LibraryRecord& record, bool unloadResult)
      : symbols_(std::move(symbols)), record_(record), unloadResult_(unloadResult) {}
  // Returns null for a name missing from the table, which the binding treats as a missing entry
  // point.
  void* symbol(const char* name) override {
    record_.lookups.push_back(name);
    auto it = symbols_.find(name);
    return it == symbols_.end() ? nullptr : it->second;
  }
  // Only the first unload of a load is counted and reports the configured result. The library
  // marks itself unloaded even when that result is false, and later calls return true without
  // counting.
  bool unload() override {
    if (!loaded_) return true;
    loaded_ = false;
    ++record_.unloads;
    return unloadResult_;
  }
  bool loaded() const override { return loaded_; }

 private:
  std::map<std::string, void*> symbols_;
  LibraryRecord& record_;
  bool unloadResult_;
  bool loaded_ = true;
};

class TableLoader : public platform::LibraryLoader {
 public:
  // Records each requested bare name. A missing library comes back as null; otherwise a new table
  // library is built over the current symbols.
  std::unique_ptr<platform::DynamicLibrary> load(const std::string& bareName) override {
    requested.push_back(bareName);
    if (!present) return nullptr;
    return std::make_unique<TableLibrary>(symbols, record, unloadResult);
  }
  bool present = true;
  bool unloadResult = true;
  std::map<std::string, void*> symbols = allEntryPoints();
  std::vector<std::string> requested;
  LibraryRecord record;
};

class MonitorDeviceLibraryTest : public ::testing::Test, public MonitorFixture {
 protected:
  // The fakes' state is global, so each test starts from a default Script.
  void SetUp() override { script = Script{}; }
  TableLoader loader;
  DeviceLibraryHandle handle;
};

TEST_F(MonitorDeviceLibraryTest, BindsEveryEntryPointAndConvertsTheirResults) {
  // The accessed flag is shared state; it is cleared first so the test can see the bind set it.
  deviceLibraryAccessed() = false;
  std::unique_ptr<DeviceApi> api = bindDeviceLibrary(loader, handle, log);
  ASSERT_TRUE(api);
  EXPECT_TRUE(deviceLibraryAccessed());
  EXPECT_EQ(loader.requested, std::vector<std::string>{deviceLibraryFileName()});
  EXPECT_TRUE(handle.loaded());
  EXPECT_EQ(script.verDllCalls, 1);
  EXPECT_EQ(logLines(), std::vector<std::string>{"Service DLL Access OK : 10:00:00"});
  // GetVerDll is looked up first, then each required entry point in the fixed order.
  std::vector<std::string> expectedLookups{"GetVerDll"};
  expectedLookups.insert(expectedLookups.end(), std::begin(kRequiredInOrder),
                         std::end(kRequiredInOrder));
  EXPECT_EQ(loader.record.lookups, expectedLookups);

  EXPECT_EQ(api->GetNewAnswer(), 5);
  script.line = 3;
  // The line calls return the line out, 3, not the 99 or 98 written beside it.
  EXPECT_EQ(api->GetAnswer(), 3);
  EXPECT_EQ(api->GetHockOn(), 3);
  EXPECT_EQ(api->GetMissedCall(), 3);
  EXPECT_EQ(api->GetDeviceConnect(), 6);
  EXPECT_EQ(api->GetFirmware_Ver(), "FW \u00E9 1.0");
  EXPECT_EQ(api->Get_Line_NO(), "-1");
  EXPECT_EQ(api->GetVerDevice(), "SN-4711");
  EXPECT_EQ(api->GetLineStatus(), "");
  api->GetDeviceDisConnect();
  // Every buffer handed over during the whole test arrived blank.
  EXPECT_TRUE(script.buffersBlank);
}

// The library writes into the blank buffer; all of it is read back and
// trimmed of blanks and control characters (NUL included) at both ends.
TEST_F(MonitorDeviceLibraryTest, BufferTextsAreTrimmedAtBothEnds) {
  std::unique_ptr<DeviceApi> api = bindDeviceLibrary(loader, handle, log);
  ASSERT_TRUE(api);
  struct Case {
    std::string written;
    bool terminate;
    std::string read;
  };
  // Leading blanks, a terminator, tabs and CR LF are all trimmed. The 300 sevens fill the whole
  // caller-ID buffer with no NUL, so the text ends at the buffer's own NUL at index 300 and is
  // read back complete.
  const Case cases[] = {
      {"  0301234", false, "0301234"},
      {"0301234", true, "0301234"},
      {"\t12 34\r\n", false, "12 34"},
      {"", false, ""},
      {std::string(300, '7'), false, std::string(300, '7')},
  };
  script.line = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    script.text = c.written;
    script.terminate = c.terminate;
    const LineText caller = api->GetCallerID();
    EXPECT_EQ(caller.line, 2);
    EXPECT_EQ(caller.text, c.read);
    // Only texts that fit the 100-character dial buffer are also written through GetDialNumber2.
    if (c.written.size() <= 100) {
      const LineText dialled = api->GetDialNumber2();
      EXPECT_EQ(dialled.text, c.read);
    }
  }
  EXPECT_TRUE(script.buffersBlank);
}

TEST_F(MonitorDeviceLibraryTest, AMissingLibraryIsLoggedAndNotBound) {
  loader.present = false;
  EXPECT_FALSE(bindDeviceLibrary(loader, handle, log));
  EXPECT_FALSE(handle.loaded());
  EXPECT_EQ(logLines(), std::vector<std::string>{"Service DLL Access Error : 10:00:00"});
}

TEST_F(MonitorDeviceLibraryTest, GetVerDllIsOptional) {
  loader.symbols.erase("GetVerDll");
  deviceLibraryAccessed() = false;
  // Without GetVerDll the bind still succeeds, but the accessed flag is not set and no access line
  // is logged.
  EXPECT_TRUE(bindDeviceLibrary(loader, handle, log));
  EXPECT_FALSE(deviceLibraryAccessed());
  EXPECT_TRUE(logLines().empty());
  deviceLibraryAccessed() = true;
}

TEST_F(MonitorDeviceLibraryTest, TheFirstMissingEntryPointEndsTheLookupsSilently) {
  // Each case removes one required name. Removing GetNewAnswer gives two lookups, GetVerDll and
  // GetNewAnswer; removing GetDeviceDisConnect gives all sixteen.
  for (size_t missing = 0; missing < std::size(kRequiredInOrder); ++missing) {
    SCOPED_TRACE(kRequiredInOrder[missing]);
    TableLoader partial;
    partial.symbols.erase(kRequiredInOrder[missing]);
    DeviceLibraryHandle h;
    EXPECT_FALSE(bindDeviceLibrary(partial, h, log));
    EXPECT_EQ(partial.record.lookups.size(), missing + 2);  // GetVerDll, then up to the missing one
    EXPECT_EQ(partial.record.lookups.back(), kRequiredInOrder[missing]);
    EXPECT_TRUE(h.loaded());  // the host unloads it when the run has ended
  }
}

TEST_F(MonitorDeviceLibraryTest, UnloadHappensAtMostOncePerLoad) {
  ASSERT_TRUE(bindDeviceLibrary(loader, handle, log));
  // The first unload of a load succeeds. Later ones fail, including the Always variant on a handle
  // already marked not loaded, and the library is unloaded once.
  EXPECT_TRUE(handle.unload());
  EXPECT_FALSE(handle.loaded());
  EXPECT_FALSE(handle.unload());
  EXPECT_FALSE(handle.unload(DeviceLibraryHandle::MarkNotLoaded::Always));
  EXPECT_EQ(loader.record.unloads, 1);

  // A new load may be unloaded again.
  ASSERT_TRUE(bindDeviceLibrary(loader, handle, log));
  EXPECT_TRUE(handle.unload());
  EXPECT_EQ(loader.record.unloads, 2);
}

TEST_F(MonitorDeviceLibraryTest, ARefusedUnloadIsNotRepeated) {
  loader.unloadResult = false;
  ASSERT_TRUE(bindDeviceLibrary(loader, handle, log));
  // A refused unload leaves the handle marked loaded; the Always variant then clears the mark,
  // even though it also reports failure.
  EXPECT_FALSE(handle.unload());  // end of the monitor run: stays marked loaded
  EXPECT_TRUE(handle.loaded());
  EXPECT_FALSE(handle.unload(DeviceLibraryHandle::MarkNotLoaded::Always));  // service stop
  EXPECT_FALSE(handle.loaded());
  EXPECT_EQ(loader.record.unloads, 1);
}

TEST_F(MonitorDeviceLibraryTest, ConcurrentUnloadsUnloadOnce) {
  ASSERT_TRUE(bindDeviceLibrary(loader, handle, log));
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 4; ++i) {
    // Four threads race to unload one load; exactly one may see success, and the library is
    // unloaded once.
    threads.emplace_back([&] { succeeded += handle.unload() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), 1);
  EXPECT_EQ(loader.record.unloads, 1);
}

// A monitor run over the bound library, connected, with 8 idle lines.
class LibraryRunTest : public MonitorDeviceLibraryTest {
 protected:
  void SetUp() override {
    MonitorDeviceLibraryTest::SetUp();
    script.code = 0;
    script.lineStatus = u"33333333";
    // The run binds through the table loader and this fixture's handle, not through the default
    // binding.
    context_ = std::make_unique<MonitorContext>(context());
    context_->bindDevice = [this] { return bindDeviceLibrary(loader, handle, log); };
    run_ = std::make_unique<MonitorRun>(*context_);
    // Starts the run, polls through the gate with no event code while all eight lines report
    // status '3', and then feeds one poll with code 9.
    ASSERT_TRUE(run_->startUp());
    while (run_->pollCounter() < MonitorRun::kGatePolls) run_->pollOnce();
    pollCode(9);
    // The launcher and log are cleared so each test sees only its own output.
    launcher.clear();
    clearLog();
  }

  // One poll answered with `code`; the text entry points write `bytes`.
  void pollCode(unsigned char code, short line = 0, const std::string& bytes = {}) {
    // Here the text is always terminated. The code goes back to 0 afterwards so later polls see no
    // event.
    script.code = code;
    script.line = line;
    script.text = bytes;
    script.terminate = true;
    run_->pollOnce();
    script.code = 0;
  }

  std::unique_ptr<MonitorContext> context_;
  std::unique_ptr<MonitorRun> run_;
};

// Whatever bytes the device writes, the event record goes out as valid UTF-8
// and carries the same number as the status model, GetStatus and the log.
TEST_F(LibraryRunTest, InvalidDeviceBytesReachEveryViewAsTheSameValidText) {
  // Each byte the decoder rejects becomes one U+FFFD in these cases: one for the lone 0xFF, two
  // each for the truncated sequence and the overlong pair, and three for the encoded surrogate.
  // Valid UTF-8 passes through unchanged.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string written, number;
  };
  // clang-format off
  const Case cases[] = {
      {"lone 0xFF", "0301\xFF" "234", "0301" + fffd + "234"},
      {"truncated sequence", "0301\xE2\x82", "0301" + fffd + fffd},
      {"overlong slash", "03\xC0\xAF" "01", "03" + fffd + fffd + "01"},
      {"encoded surrogate", "\xED\xA0\x80" "0301", fffd + fffd + fffd + "0301"},
      {"valid UTF-8 kept", "caf\xC3\xA9 0301", "caf\xC3\xA9 0301"},
  };
  // clang-format on
  short n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a new line number, so its status entry is its own.
    ++n;
    launcher.clear();
    clearLog();
    pollCode(2, n, c.written);

    const std::vector<std::string> texts = launcher.records();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(platform::isValidUtf8(texts[0])) << texts[0];
    const json::Object record = json::parse(texts[0]).asObject();
    EXPECT_EQ(record.find("Status")->asString(), "Ring");
    EXPECT_EQ(record.find("Number")->asString(), c.number);
    EXPECT_EQ(line(n).find("Number")->asString(), c.number);
    const json::Object status = json::parse(state.StatusText.get()).asObject();
    EXPECT_EQ(status.find("Line" + std::to_string(n))->asObject().find("Number")->asString(),
              c.number);
    // Code 2 goes through GetCallerID, and the log carries the same replaced number as the record
    // and the status.
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"Service NewAnswer OK  Ans = 2 : 10:00:00",
                                        "Service GetCallerID OK Tel " + c.number + " : 10:00:00"}));
  }
}

// A device text with line breaks cannot forge a log line of its own.
TEST_F(LibraryRunTest, DeviceTextsWithLineBreaksStayOnTheirOwnLogLine) {
  // In the log each line-break character becomes a blank, so CR LF gives two blanks and the text
  // stays inside one GetCallerID line.
  pollCode(2, 1, "0301\r\nService Stop : 00:00:00");
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{
                "Service NewAnswer OK  Ans = 2 : 10:00:00",
                "Service GetCallerID OK Tel 0301  Service Stop : 00:00:00 : 10:00:00"}));
  // The record and the status keep the number as the device gave it.
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].find("Number")->asString(), "0301\r\nService Stop : 00:00:00");
  EXPECT_EQ(line(1).find("Number")->asString(), "0301\r\nService Stop : 00:00:00");

  clearLog();
  // Code 5 goes through GetDialNumber2. The trailing CR is trimmed along with the buffer text, and
  // the inner LF becomes a blank.
  pollCode(5, 2, "5\nService Stop : 00:00:00\r");
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{
                "Service NewAnswer OK  Ans = 5 : 10:00:00",
                "Service GetDialNumber2 OK Tel: 5 Service Stop : 00:00:00 : 10:00:00"}));
}

}  // namespace
}  // namespace callerid
