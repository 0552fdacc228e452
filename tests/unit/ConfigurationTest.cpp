// The configuration readers (the twenty of the service and the two of the
// operations listener) over an in-memory registry: defaults,
// type checks, decoding, processing, and the diagnostic lines of five of them.
#include "service/core/Configuration.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Locale.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/testing/FakeClock.h"
#include "platform/testing/MemoryRegistry.h"

namespace callerid {
namespace {

using platform::RegType;
using platform::RegValue;

// A casing rule plain ASCII upper-casing lacks (i becomes the dotted capital
// I), so a test can tell the locale's casing was used.
std::string dottedIUpperCase(std::string_view utf8) {
  std::string out;
  for (char c : utf8) {
    if (c == 'i') {
      out += "\xC4\xB0";
    } else {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

// One row per integer reader: the registry value name, the Configuration member that reads it, and
// the result expected when the key or the value is missing. The tests loop over these rows, so a
// new integer reader needs a row here to be covered.
struct IntegerReader {
  const char* name;
  int32_t (Configuration::*read)();
  int32_t defaultValue;
};

// Six rows. The CallLogTimeout default of 5 is also what the clamping test expects for zero and
// negative stored values.
const IntegerReader kIntegerReaders[] = {
    {"Port", &Configuration::Port, 13647},
    {"CallLogTimeout", &Configuration::CallLogTimeout, 5},
    {"StatusInterval", &Configuration::StatusInterval, 0},
    {"CallHistoryInterval", &Configuration::CallHistoryInterval, 60},
    {"CallHistoryCount", &Configuration::CallHistoryCount, 200},
    // The operations listener's port (an extension): 0 is off.
    {"OpsPort", &Configuration::OpsPort, 0},
};

// trimmedUpper marks the readers whose result the tests expect trimmed at both ends and
// upper-cased through the locale. The other readers must return the stored text byte for byte.
struct TextReader {
  const char* name;
  std::string (Configuration::*read)();
  bool trimmedUpper;
};

// Fifteen rows. Together with the six integer rows they cover every reader except OpsAddress,
// which has its own test at the end of the file.
const TextReader kTextReaders[] = {
    {"CallHistoryFilePath", &Configuration::CallHistoryFilePath, false},
    {"CallLogBaseURL", &Configuration::CallLogBaseURL, false},
    {"CallLogResource", &Configuration::CallLogResource, true},
    {"StatusBaseURL", &Configuration::StatusBaseURL, false},
    {"CallHistoryBaseURL", &Configuration::CallHistoryBaseURL, false},
    {"StatusLoginBaseURL", &Configuration::StatusLoginBaseURL, true},
    {"StatusLoginResource", &Configuration::StatusLoginResource, true},
    {"StatusResource", &Configuration::StatusResource, true},
    {"StatusLoginPassword", &Configuration::StatusLoginPassword, false},
    {"StatusLoginMethod", &Configuration::StatusLoginMethod, true},
    {"CallHistoryLoginBaseURL", &Configuration::CallHistoryLoginBaseURL, false},
    {"CallHistoryLoginResource", &Configuration::CallHistoryLoginResource, false},
    {"CallHistoryResource", &Configuration::CallHistoryResource, false},
    {"CallHistoryPassword", &Configuration::CallHistoryPassword, false},
    {"CallHistoryLoginMethod", &Configuration::CallHistoryLoginMethod, true},
};

// utf16 says whether the bytes are UTF-16LE text. The cases pass false to store single-byte text.
RegValue raw(RegType type, std::string bytes, bool utf16 = true) {
  return RegValue{type, std::move(bytes), utf16};
}

// UTF-16LE text with its terminating NUL, as the registry stores it.
std::string utf16z(const std::string& utf8) {
  // Two zero bytes make one UTF-16 NUL unit. For example, utf16z("1") is 2 + 2 = 4 bytes and
  // utf16z("13647") is 10 + 2 = 12 bytes, which are the two REG_SZ sizes in the integer table.
  return platform::utf16LeBytesFromUtf8(utf8) + std::string(2, '\0');
}

// The message of the ConfigurationError `read` raises, or a note that it
// raised none.
std::string errorOf(const std::function<void()>& read) {
  // Only ConfigurationError is caught. Any other exception leaves the lambda and fails the test.
  try {
    read();
  } catch (const ConfigurationError& e) {
    return e.what();
  }
  return "<no ConfigurationError>";
}

// Wraps a registry to watch its key handles: how many are open, and what
// the diagnostic log held when the last one closed. Can make reads fail.
class WatchedRegistry : public platform::Registry {
 public:
  // logText is called at every key close, so a test can see what the log held at the moment the
  // key was released.
  WatchedRegistry(platform::Registry& inner, std::function<std::string()> logText)
      : inner_(inner), logText_(std::move(logText)) {}

  // A missing key is passed on as null without counting it. Only keys that really opened are
  // counted and wrapped.
  std::unique_ptr<platform::RegistryKey> openLocalMachineKey(const std::string& subKey) override {
    auto key = inner_.openLocalMachineKey(subKey);
    if (!key) return nullptr;
    ++openKeys;
    return std::make_unique<Key>(*this, std::move(key));
  }

  // Goes up at each open and down in Key's destructor. Zero after a read therefore means every
  // opened key was closed, including when the read threw.
  int openKeys = 0;
  // When set, every value() call throws a std::runtime_error. The tests expect Configuration to
  // report this as "Failed to get data".
  bool failReads = false;
  // Empty after a read proves the key was closed before the reader wrote its diagnostic line.
  std::string logAtLastClose;

 private:
  class Key : public platform::RegistryKey {
   public:
    Key(WatchedRegistry& owner, std::unique_ptr<platform::RegistryKey> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    // Runs when Configuration destroys the key. Because both fields are updated here, openKeys and
    // logAtLastClose always describe the same moment.
    ~Key() override {
      --owner_.openKeys;
      owner_.logAtLastClose = owner_.logText_();
    }
    std::optional<RegValue> value(const std::string& name) override {
      if (owner_.failReads) throw std::runtime_error("access denied");
      return inner_->value(name);
    }

   private:
    WatchedRegistry& owner_;
    std::unique_ptr<platform::RegistryKey> inner_;
  };

  platform::Registry& inner_;
  std::function<std::string()> logText_;
};

class ConfigurationTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of pattern. The empty
  // log file is created before it is opened, so every test starts from an empty log and can
  // compare the whole text exactly.
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "callerid-config-XXXXXX").string();
    // mkdtemp returns null on failure. The ASSERT then ends SetUp before any path is used.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    logPath_ = dir_ + "/CallerIDLog.txt";
    std::ofstream(logPath_, std::ios::binary).close();
    log_.open(logPath_);
    ASSERT_TRUE(log_.enabled());
  }
  // The log is closed before its directory is removed.
  void TearDown() override {
    log_.close();
    std::filesystem::remove_all(dir_);
  }

  // "<no log>" tells a missing file apart from an empty one in a failed comparison.
  std::string logText() const { return platform::readWholeFile(logPath_).value_or("<no log>"); }

  void callEveryReader(Configuration& config) {
    for (const auto& r : kIntegerReaders) (config.*r.read)();
    for (const auto& r : kTextReaders) (config.*r.read)();
  }

  std::string dir_;
  std::string logPath_;
  // A fixed clock means every diagnostic line ends with the same time, 14:07:09, which
  // loggingReaders relies on.
  platform::FakeClock clock_{platform::LocalDateTime{2026, 3, 5, 14, 7, 9, 0}};
  // The casing function is dottedIUpperCase, so any upper-cased result shows whether the locale's
  // casing was used.
  platform::Locale locale_{platform::LocaleFormats{"dd.MM.yyyy", "HH:mm:ss", "AM", "PM"},
                           dottedIUpperCase};
  DiagnosticLog log_{clock_, locale_};
  platform::MemoryRegistry registry_;
  // Members are initialised in declaration order. config_ must stay after registry_, log_ and
  // locale_, because it is built from them.
  Configuration config_{registry_, log_, locale_};
};

// Runs twice: once with no key, and once with the key present but none of the readers' values set.
// The unrelated value keeps the key from being empty.
TEST_F(ConfigurationTest, MissingKeyAndMissingValueGiveTheDefaults) {
  for (bool keyPresent : {false, true}) {
    SCOPED_TRACE(keyPresent ? "key present, values missing" : "key missing");
    registry_.setKeyPresent(keyPresent);
    registry_.setText("Unrelated", "x");
    for (const auto& r : kIntegerReaders) EXPECT_EQ((config_.*r.read)(), r.defaultValue) << r.name;
    for (const auto& r : kTextReaders) EXPECT_EQ((config_.*r.read)(), "") << r.name;
  }
}

// Each integer reader gets a distinct value (1 to 6), so a reader that read a neighbour's value
// would fail.
TEST_F(ConfigurationTest, EachReaderReadsItsOwnValue) {
  int32_t n = 1;
  for (const auto& r : kIntegerReaders) registry_.setDword(r.name, n++);
  for (const auto& r : kTextReaders) registry_.setText(r.name, std::string("V-") + r.name);
  n = 1;
  for (const auto& r : kIntegerReaders) EXPECT_EQ((config_.*r.read)(), n++) << r.name;
  for (const auto& r : kTextReaders) {
    std::string expected = std::string("V-") + r.name;
    // The "V-" texts have no blanks at either end, so for the listed readers only the locale's
    // upper-casing changes them.
    if (r.trimmedUpper) expected = locale_.upperCase(expected);
    EXPECT_EQ((config_.*r.read)(), expected) << r.name;
  }
}

TEST_F(ConfigurationTest, IntegerReadersRejectOtherTypesAndLongData) {
  struct Case {
    const char* what;
    RegValue stored;
    const char* error;  // with %s for the value name
  };
  // Going by these cases, integer data longer than 4 bytes fails with "Failed to get data"
  // whatever its type. At 4 bytes or fewer, any type other than the two DWORD types is "Invalid
  // data type". For example, the 12-byte REG_SZ fails on its size and the 4-byte one fails on its
  // type.
  const Case cases[] = {
      {"REG_SZ of 4 bytes", raw(RegType::Sz, utf16z("1")), "Invalid data type for '%s'"},
      {"REG_SZ of 12 bytes", raw(RegType::Sz, utf16z("13647")), "Failed to get data for '%s'"},
      {"REG_EXPAND_SZ", raw(RegType::ExpandSz, utf16z("")), "Invalid data type for '%s'"},
      {"REG_BINARY of 4 bytes", raw(RegType::Binary, std::string("\x4F\x35\0\0", 4)),
       "Invalid data type for '%s'"},
      {"REG_MULTI_SZ", raw(RegType::MultiSz, std::string(4, '\0')), "Invalid data type for '%s'"},
      {"REG_NONE, empty", raw(RegType::None, ""), "Invalid data type for '%s'"},
      {"REG_QWORD", raw(RegType::Qword, std::string("\x01\0\0\0\0\0\0\0", 8)),
       "Failed to get data for '%s'"},
      {"REG_DWORD of 5 bytes", raw(RegType::Dword, std::string("\x01\0\0\0\0", 5)),
       "Failed to get data for '%s'"},
      {"REG_DWORD_BIG_ENDIAN of 5 bytes", raw(RegType::DwordBigEndian, std::string(5, '\x01')),
       "Failed to get data for '%s'"},
  };
  // Each stored value is written over the previous one under each reader's name in turn.
  for (const auto& c : cases) {
    for (const auto& r : kIntegerReaders) {
      SCOPED_TRACE(std::string(c.what) + " in " + r.name);
      registry_.set(r.name, c.stored);
      std::string expected = c.error;
      // Only the first "%s" is replaced, and each message has exactly one.
      expected.replace(expected.find("%s"), 2, r.name);
      EXPECT_EQ(errorOf([&] { (config_.*r.read)(); }), expected);
    }
  }
}

// Every one of these non-text types gives "Invalid data type", including REG_LINK even though it
// holds UTF-16 text. The next test shows that REG_SZ and REG_EXPAND_SZ are accepted.
TEST_F(ConfigurationTest, TextReadersRejectOtherTypes) {
  const RegValue wrong[] = {
      raw(RegType::Dword, std::string("\x01\0\0\0", 4)),
      raw(RegType::DwordBigEndian, std::string("\0\0\0\x01", 4)),
      raw(RegType::Binary, "ab"),
      raw(RegType::MultiSz, utf16z("a") + std::string(2, '\0')),
      raw(RegType::Qword, std::string(8, '\0')),
      raw(RegType::None, ""),
      raw(RegType::Link, utf16z("x")),
  };
  for (const auto& stored : wrong) {
    for (const auto& r : kTextReaders) {
      SCOPED_TRACE(std::string(r.name) + " stored as type " +
                   std::to_string(static_cast<uint32_t>(stored.type)));
      registry_.set(r.name, stored);
      EXPECT_EQ(errorOf([&] { (config_.*r.read)(); }),
                std::string("Invalid data type for '") + r.name + "'");
    }
  }
}

// Both DWORD types are read as little-endian and zero-extended to 32 bits. For example, the bytes
// "\x12\x34\x56\x78" give 0x78563412, the single byte "\xFF" gives 255 (not -1), and no bytes give
// 0.
TEST_F(ConfigurationTest, IntegerDataIsLittleEndianForBothDwordTypes) {
  struct Case {
    const char* what;
    RegValue stored;
    int32_t expected;
  };
  const Case cases[] = {
      {"negative", raw(RegType::Dword, std::string("\xFD\xFF\xFF\xFF", 4)), -3},
      {"lowest", raw(RegType::Dword, std::string("\0\0\0\x80", 4)), INT32_MIN},
      {"big endian kept in stored order", raw(RegType::DwordBigEndian, "\x12\x34\x56\x78"),
       0x78563412},
      {"two bytes zero-extended", raw(RegType::Dword, "\x34\x12"), 0x1234},
      {"one byte is not sign-extended", raw(RegType::Dword, "\xFF"), 255},
      {"no bytes", raw(RegType::Dword, ""), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // StatusInterval stands for the integer readers here. None of these cases trip its reader,
    // while CallLogTimeout would clamp several of them.
    registry_.set("StatusInterval", c.stored);
    EXPECT_EQ(config_.StatusInterval(), c.expected);
  }
}

// Text ends at the first NUL. A missing terminator is allowed, an odd trailing byte of UTF-16 data
// is dropped, and %...% references are returned as written.
TEST_F(ConfigurationTest, TextDataIsCutAtItsFirstNulAndTakenLiterally) {
  struct Case {
    const char* what;
    RegValue stored;
    std::string expected;
  };
  const Case cases[] = {
      {"cut at NUL", raw(RegType::Sz, utf16z(std::string("abc\0def", 7))), "abc"},
      {"REG_EXPAND_SZ not expanded", raw(RegType::ExpandSz, utf16z("%SystemRoot%\\x")),
       "%SystemRoot%\\x"},
      {"zero length", raw(RegType::Sz, ""), ""},
      {"no terminator stored", raw(RegType::Sz, platform::utf16LeBytesFromUtf8("http://h/")),
       "http://h/"},
      {"odd trailing byte ignored", raw(RegType::Sz, platform::utf16LeBytesFromUtf8("ab") + "c"),
       "ab"},
      {"non-ASCII", raw(RegType::Sz, utf16z("Z\xC3\xBCrich")), "Z\xC3\xBCrich"},
      {"ANSI bytes", raw(RegType::Sz, std::string("C:\\data\0junk", 12), false), "C:\\data"},
      {"ANSI without NUL", raw(RegType::ExpandSz, "plain", false), "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    registry_.set("CallLogBaseURL", c.stored);
    EXPECT_EQ(config_.CallLogBaseURL(), c.expected);
  }
}

// The stored text starts with tab, space, CR and LF, and ends with a control byte and a space. The
// listed readers strip all of these but keep the inner space, then upper-case each 'i' into the
// dotted capital. The other readers return it unchanged.
TEST_F(ConfigurationTest, OnlyTheListedTextsAreTrimmedAndUpperCasedByTheLocale) {
  const std::string stored = "\t \r\n api/status mixed\x01 ";
  for (const auto& r : kTextReaders) registry_.setText(r.name, stored);
  for (const auto& r : kTextReaders) {
    EXPECT_EQ((config_.*r.read)(), r.trimmedUpper ? "AP\xC4\xB0/STATUS M\xC4\xB0XED" : stored)
        << r.name;
  }
  // Plain spaces at both ends are trimmed too.
  registry_.setText("CallLogResource", "  events/new  ");
  EXPECT_EQ(config_.CallLogResource(), "EVENTS/NEW");
}

// Values below 1 become the default 5, and values above 60 become 60. For example, 0 and INT32_MIN
// give 5, 61 and INT32_MAX give 60, and 1 through 60 pass unchanged.
TEST_F(ConfigurationTest, CallLogTimeoutIsClampedToOneMinute) {
  const std::pair<int32_t, int32_t> cases[] = {{0, 5},   {-3, 5},  {1, 1},         {30, 30},
                                               {60, 60}, {61, 60}, {INT32_MIN, 5}, {INT32_MAX, 60}};
  for (const auto& [stored, expected] : cases) {
    registry_.setDword("CallLogTimeout", stored);
    EXPECT_EQ(config_.CallLogTimeout(), expected) << "stored " << stored;
  }
}

// Nothing is cached: a change, a removal or a missing key shows on the very next call, and a
// removal gives the default again.
TEST_F(ConfigurationTest, EveryCallReadsTheRegistryAgain) {
  registry_.setText("CallLogBaseURL", "http://127.0.0.1:1/a");
  EXPECT_EQ(config_.CallLogBaseURL(), "http://127.0.0.1:1/a");
  registry_.setText("CallLogBaseURL", "http://127.0.0.1:1/b");
  EXPECT_EQ(config_.CallLogBaseURL(), "http://127.0.0.1:1/b");
  registry_.remove("CallLogBaseURL");
  EXPECT_EQ(config_.CallLogBaseURL(), "");
  registry_.setDword("Port", 8080);
  EXPECT_EQ(config_.Port(), 8080);
  registry_.setKeyPresent(false);
  EXPECT_EQ(config_.Port(), 13647);
}

// The five readers that log, each with the line it writes for a missing
// key, for a wrong type (before the error is raised) and for a good value.
struct LoggingReader {
  // read is a lambda because it hides the different return types of the integer and text readers.
  const char* name;
  std::function<void(Configuration&)> read;
  RegValue good;
  std::string missingLine, wrongTypeLine, goodLine;
};

// Each line ends with the clock time and CRLF as the log file stores them. Some lines have a space
// before the colon and some do not, and the comparisons are exact.
std::vector<LoggingReader> loggingReaders() {
  const std::string t = "14:07:09\r\n";
  // Port and the three base-URL readers write the same line whatever they read.
  // CallHistoryFilePath writes its value into the line, so the missing and wrong-type cases show
  // an empty value. The CallHistoryBaseURL reader writes its line under the name
  // "CallerHistoryBaseURL".
  return {
      {"Port", [](Configuration& c) { c.Port(); },
       raw(RegType::Dword, std::string("\x50\0\0\0", 4)), "Service Port : " + t,
       "Service Port : " + t, "Service Port : " + t},
      {"CallHistoryFilePath", [](Configuration& c) { c.CallHistoryFilePath(); },
       raw(RegType::Sz, utf16z("C:\\calls\\history.json")), "Service CallHistoryFilePath = : " + t,
       "Service CallHistoryFilePath = : " + t,
       "Service CallHistoryFilePath = C:\\calls\\history.json: " + t},
      {"StatusBaseURL", [](Configuration& c) { c.StatusBaseURL(); },
       raw(RegType::Sz, utf16z("http://127.0.0.1:9/")), "Service StatusBaseURL OK :" + t,
       "Service StatusBaseURL OK :" + t, "Service StatusBaseURL OK :" + t},
      {"CallLogBaseURL", [](Configuration& c) { c.CallLogBaseURL(); },
       raw(RegType::Sz, utf16z("http://127.0.0.1:9/")), "Service CallLogBaseURL OK :" + t,
       "Service CallLogBaseURL OK :" + t, "Service CallLogBaseURL OK :" + t},
      {"CallHistoryBaseURL", [](Configuration& c) { c.CallHistoryBaseURL(); },
       raw(RegType::Sz, utf16z("http://127.0.0.1:9/")), "Service CallerHistoryBaseURL OK :" + t,
       "Service CallerHistoryBaseURL OK :" + t, "Service CallerHistoryBaseURL OK :" + t},
  };
}

// Three reads per reader (missing key, wrong type, good value). The expected text accumulates, so
// each read must add exactly one line, including the read that throws.
TEST_F(ConfigurationTest, FiveReadersWriteTheirLineOnEveryExit) {
  std::string expected;
  for (const auto& r : loggingReaders()) {
    SCOPED_TRACE(r.name);
    registry_.setKeyPresent(false);
    r.read(config_);
    expected += r.missingLine;
    EXPECT_EQ(logText(), expected);

    registry_.setKeyPresent(true);
    // A text for the integer reader, an integer for the text readers.
    registry_.set(r.name, r.good.type == RegType::Dword
                              ? raw(RegType::Sz, utf16z("80"))
                              : raw(RegType::Dword, std::string(4, '\0')));
    EXPECT_THROW(r.read(config_), ConfigurationError);
    expected += r.wrongTypeLine;
    EXPECT_EQ(logText(), expected);

    registry_.set(r.name, r.good);
    r.read(config_);
    expected += r.goodLine;
    EXPECT_EQ(logText(), expected);
  }
}

// The five integer readers other than Port, plus the ten text readers not in loggingReaders, read
// with no values set and must leave the log empty.
TEST_F(ConfigurationTest, TheOtherFifteenReadersWriteNothing) {
  auto logs = loggingReaders();
  for (const auto& r : kIntegerReaders) {
    if (r.read != &Configuration::Port) (config_.*r.read)();
  }
  for (const auto& r : kTextReaders) {
    bool logging = false;
    for (const auto& l : logs) logging = logging || l.name == std::string(r.name);
    if (!logging) (config_.*r.read)();
  }
  EXPECT_EQ(logText(), "");
}

// Port stored as 12 bytes of text gives "Failed to get data", as in the integer table. The checks
// show the key was closed before the line was written, since the log was still empty at close, and
// before the error reached the caller.
TEST_F(ConfigurationTest, KeyIsClosedBeforeTheLineAndTheError) {
  WatchedRegistry watched(registry_, [this] { return logText(); });
  Configuration config(watched, log_, locale_);
  registry_.setText("Port", "13647");
  EXPECT_EQ(errorOf([&] { config.Port(); }), "Failed to get data for 'Port'");
  EXPECT_EQ(watched.openKeys, 0);
  EXPECT_EQ(watched.logAtLastClose, "");
  EXPECT_EQ(logText(), "Service Port : 14:07:09\r\n");
}

// A failing read gives "Failed to get data" for both kinds of reader. CallHistoryFilePath still
// writes its line with an empty value, and CallLogTimeout writes none.
TEST_F(ConfigurationTest, AValueThatCannotBeReadFailsAfterTheLine) {
  WatchedRegistry watched(registry_, [this] { return logText(); });
  Configuration config(watched, log_, locale_);
  registry_.setText("CallHistoryFilePath", "C:\\h.json");
  watched.failReads = true;
  EXPECT_EQ(errorOf([&] { config.CallHistoryFilePath(); }),
            "Failed to get data for 'CallHistoryFilePath'");
  EXPECT_EQ(errorOf([&] { config.CallLogTimeout(); }), "Failed to get data for 'CallLogTimeout'");
  EXPECT_EQ(watched.openKeys, 0);
  EXPECT_EQ(logText(), "Service CallHistoryFilePath = : 14:07:09\r\n");
}

}  // namespace
}  // namespace callerid

namespace callerid {
namespace {

// The operations listener's address (an extension): loopback unless set,
// so a value that is blank or only blanks never means "every address".
TEST_F(ConfigurationTest, OpsAddressIsLoopbackUnlessSetAndWritesNoLine) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    std::string read;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "127.0.0.1"},  {"empty", "", "127.0.0.1"},
      {"blanks", "  \t", "127.0.0.1"},         {"IPv6 with blanks", " ::1 ", "::1"},
      {"every address", "0.0.0.0", "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed first so that no case sees the value of the case before it.
    registry_.remove("OpsAddress");
    if (c.stored) registry_.setText("OpsAddress", *c.stored);
    EXPECT_EQ(config_.OpsAddress(), c.read);
  }
  // A wrong type still raises the error instead of falling back to loopback.
  registry_.setDword("OpsAddress", 1);
  EXPECT_EQ(errorOf([&] { config_.OpsAddress(); }), "Invalid data type for 'OpsAddress'");
  EXPECT_EQ(logText(), "");
}

}  // namespace
}  // namespace callerid
