// .reg files: the parser on its own, and the POSIX system registry that reads
// the file named by CALLERID_REGISTRY_FILE at every open.
#include "platform/RegFile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/Locale.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/testing/FakeClock.h"
#include "service/core/Configuration.h"
#include "service/core/DiagnosticLog.h"

namespace callerid::platform {
namespace {

// The subkey the service reads under the local machine root; kKeyPath is the full path given to
// RegFile::parse, and kKey is the section line that opens that key in a file.
const std::string kSubKey = "Software\\DravolinPexar\\OrvaneCallerID\\v1";
const std::string kKeyPath = "HKEY_LOCAL_MACHINE\\" + kSubKey;
const std::string kKey = "[" + kKeyPath + "]";
// A version 5 file must start with this header; "REGEDIT4" is the other accepted header, and the
// header decides how text values are stored.
const std::string kV5 = "Windows Registry Editor Version 5.00";

// Every line gets its line end, the last one too, so each built file ends with one; CRLF is the
// default, and "\n" can be passed to build LF files.
std::string lines(const std::vector<std::string>& ls, const std::string& eol = "\r\n") {
  std::string out;
  for (const auto& l : ls) out += l + eol;
  return out;
}

// Puts the FF FE byte order mark in front of the UTF-16LE bytes, which is the form in which UTF-16
// is recognised; the same bytes without the mark are no registry file, as a case below shows.
std::string utf16WithBom(const std::string& utf8) {
  return "\xFF\xFE" + utf16LeBytesFromUtf8(utf8);
}

// Builds raw bytes from numbers so that zero bytes can sit inside the data.
std::string bytes(std::initializer_list<int> bs) {
  std::string out;
  for (int b : bs) out += static_cast<char>(b);
  return out;
}

// How values of a version 5 file and of a REGEDIT4 file come out.
RegValue v5Text(RegType type, const std::string& utf8) {
  // Text from a version 5 file is stored as UTF-16LE plus a two-byte terminator, with the utf16
  // flag set: "n" gives four bytes, the letter, a zero, then two terminator zeros.
  return RegValue{type, utf16LeBytesFromUtf8(utf8) + std::string(2, '\0'), true};
}
// REGEDIT4 text keeps its bytes as written, with one zero terminator and the flag cleared:
// "events/new" becomes ten bytes plus one zero.
RegValue ansiText(RegType type, const std::string& text) {
  return RegValue{type, text + std::string(1, '\0'), false};
}
// Data taken byte for byte, as the dword and hex forms produce it; the flag is set because the
// value comes from a version 5 file.
RegValue v5Raw(RegType type, std::string data) { return RegValue{type, std::move(data), true}; }

// Renders a value, or its absence, as one string of type number, encoding flag and bytes in
// two-digit hex, so one EXPECT_EQ compares all three and a failure prints the bytes; a version 5
// dword 7 reads "type 4 utf16 bytes 07 00 00 00".
std::string describe(const std::optional<RegValue>& v) {
  if (!v) return "<absent>";
  std::string out = "type " + std::to_string(static_cast<uint32_t>(v->type)) +
                    (v->utf16 ? " utf16" : " ansi") + " bytes";
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : v->data) {
    out += ' ';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// A value name to look up and what it must give; nullopt means the name must not be found.
struct Expect {
  std::string name;
  std::optional<RegValue> value;
};

// One file under test: a label for the trace, the raw bytes, whether the key exists, the values to
// check, and the 1-based numbers of the lines reported as problems, in order.
struct FileCase {
  const char* what;
  std::string bytes;
  bool keyPresent;
  std::vector<Expect> values;
  std::vector<size_t> problemLines;
};

const std::string kSample = lines({
    kV5,
    "",
    kKey,
    "\"Port\"=dword:00003552",
    "\"CallLogBaseURL\"=\"http://127.0.0.1:8080/log \\\"q\\\" C:\\\\p\"",
    "\"CallHistoryFilePath\"=\"Z\xC3\xBCrich.json\"",
});
// The dword 00003552 is stored little-endian, so its bytes are 52 35 00 00; StatusBaseURL is not
// in the file and must stay absent.
const std::vector<Expect> kSampleValues = {
    {"Port", v5Raw(RegType::Dword, bytes({0x52, 0x35, 0, 0}))},
    {"CallLogBaseURL", v5Text(RegType::Sz, "http://127.0.0.1:8080/log \"q\" C:\\p")},
    {"CallHistoryFilePath", v5Text(RegType::Sz, "Z\xC3\xBCrich.json")},
    {"StatusBaseURL", std::nullopt},
};

std::vector<FileCase> fileCases() {
  // clang-format off
  return {
      {"UTF-16LE with BOM", utf16WithBom(kSample), true, kSampleValues, {}},
      {"UTF-8 with BOM", "\xEF\xBB\xBF" + kSample, true, kSampleValues, {}},
      {"UTF-8 without BOM, LF line ends",
       lines({kV5, kKey, "\"Port\"=dword:00003552",
              "\"CallLogBaseURL\"=\"http://127.0.0.1:8080/log \\\"q\\\" C:\\\\p\"",
              "\"CallHistoryFilePath\"=\"Z\xC3\xBCrich.json\""},
             "\n"),
       true, kSampleValues, {}},
      {"REGEDIT4 holds ANSI texts",
       lines({"REGEDIT4", "", kKey, "\"CallLogResource\"=\"events/new\"",
              "\"Expand\"=hex(2):25,41,25,00", "\"Port\"=dword:00000050"}),
       true,
       {{"CallLogResource", ansiText(RegType::Sz, "events/new")},
        {"Expand", RegValue{RegType::ExpandSz, "%A%" + std::string(1, '\0'), false}},
        {"Port", RegValue{RegType::Dword, bytes({0x50, 0, 0, 0}), false}}},
       {}},
      {"hex data over continuation lines",
       lines({kV5, kKey, "\"Expand\"=hex(2):25,00,53,00,\\", "  79,00,73,00,\\",
              "; a comment inside the data", "  25,00,00,00", "\"After\"=dword:1"}),
       true,
       {{"Expand", v5Text(RegType::ExpandSz, "%Sys%")},
        {"After", v5Raw(RegType::Dword, bytes({1, 0, 0, 0}))}},
       {}},
      {"a continuation cut short by the next entry",
       lines({kV5, kKey, "\"Bin\"=hex:01,02,\\", "\"Next\"=\"n\""}), true,
       {{"Bin", v5Raw(RegType::Binary, bytes({1, 2}))}, {"Next", v5Text(RegType::Sz, "n")}}, {}},
      {"every kind of hex data",
       lines({kV5, kKey, "\"Bin\"=hex:de,ad,BE,ef", "\"EmptyBin\"=hex:", "\"None\"=hex(0):",
              "\"Dw\"=hex(4):2a,00,00,00", "\"Be\"=hex(5):12,34,56,78",
              "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00",
              "\"Q\"=hex(b):01,00,00,00,00,00,00,00", "\"Ten\"=HEX(A):ff",
              "\"Big\"=hex(100):0", "\"Exp\"=hex(2):25,00,00,00"}),
       true,
       {{"Bin", v5Raw(RegType::Binary, bytes({0xde, 0xad, 0xbe, 0xef}))},
        {"EmptyBin", v5Raw(RegType::Binary, "")},
        {"None", v5Raw(RegType::None, "")},
        {"Dw", v5Raw(RegType::Dword, bytes({0x2a, 0, 0, 0}))},
        {"Be", v5Raw(RegType::DwordBigEndian, bytes({0x12, 0x34, 0x56, 0x78}))},
        {"Multi", v5Raw(RegType::MultiSz, bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}))},
        {"Q", v5Raw(RegType::Qword, bytes({1, 0, 0, 0, 0, 0, 0, 0}))},
        {"Ten", v5Raw(static_cast<RegType>(10), bytes({0xff}))},
        {"Big", v5Raw(static_cast<RegType>(0x100), bytes({0}))},
        {"Exp", v5Text(RegType::ExpandSz, "%")}},
       {}},
      {"escapes, names, comments and the default value",
       lines({"; exported by hand", kV5, kKey, "; comment", "   ",
              "\"Quote \\\"x\\\"\"=\"a\\\\b\\\"c\"", "\"Odd\"=\"C:\\temp\"", "\"Empty\"=\"\"",
              "@=\"default\"", "\"Commented\"=dword:00000007 ; seven", "  \"Indented\" = \"i\""}),
       // The comment before the header makes it no registry file at all.
       false, {}, {1}},
      {"escapes, names, comments and the default value, header first",
       lines({kV5, kKey, "; comment", "   ", "\"Quote \\\"x\\\"\"=\"a\\\\b\\\"c\"",
              "\"Odd\"=\"C:\\temp\"", "\"Empty\"=\"\"", "@=\"default\"",
              "\"Commented\"=dword:00000007 ; seven", "  \"Indented\" = \"i\""}),
       true,
       {{"Quote \"x\"", v5Text(RegType::Sz, "a\\b\"c")},
        {"Odd", v5Text(RegType::Sz, "C:\\temp")},
        {"Empty", v5Text(RegType::Sz, "")},
        {"", v5Text(RegType::Sz, "default")},
        {"Commented", v5Raw(RegType::Dword, bytes({7, 0, 0, 0}))},
        {"Indented", v5Text(RegType::Sz, "i")}},
       {}},
      {"later sections add, =- deletes",
       lines({kV5, kKey, "\"A\"=\"1\"", "\"B\"=\"2\"", "[HKEY_LOCAL_MACHINE\\Software\\Other]",
              "\"C\"=\"3\"", kKey, "\"A\"=-", "\"B\"=\"22\"", "\"Gone\"=-"}),
       true,
       {{"A", std::nullopt}, {"B", v5Text(RegType::Sz, "22")}, {"C", std::nullopt}},
       {}},
      {"key deleted after its values", lines({kV5, kKey, "\"A\"=\"1\"", "[-" + kKey.substr(1)}),
       false, {}, {}},
      {"parent deleted, key made again",
       lines({kV5, kKey, "\"A\"=\"1\"", "[-HKEY_LOCAL_MACHINE\\Software\\DravolinPexar]", kKey,
              "\"B\"=\"2\""}),
       true, {{"A", std::nullopt}, {"B", v5Text(RegType::Sz, "2")}}, {}},
      {"other keys are not the service key",
       lines({kV5, "[HKEY_LOCAL_MACHINE\\Software\\DravolinPexar\\OrvaneCallerID\\v2]",
              "\"Port\"=dword:1",
              "[HKEY_CURRENT_USER\\Software\\DravolinPexar\\OrvaneCallerID\\v1]", "\"Port\"=dword:2",
              "[HKEY_LOCAL_MACHINE\\Software\\DravolinPexar\\OrvaneCallerID\\v10]",
              "\"Port\"=dword:3"}),
       false, {}, {}},
      {"a subkey brings its parent into being, without the subkey's values",
       lines({kV5, "[HKEY_LOCAL_MACHINE\\Software\\DravolinPexar\\OrvaneCallerID\\v1\\Sub]",
              "\"Port\"=dword:1"}),
       true, {{"Port", std::nullopt}}, {}},
      {"key and value names ignore case; HKLM abbreviates the root",
       lines({kV5, "[hklm\\SOFTWARE\\dravolinpexar\\ORVANECALLERID\\V1\\]", "\"pORT\"=dword:9"}),
       true, {{"Port", v5Raw(RegType::Dword, bytes({9, 0, 0, 0}))}}, {}},
      {"malformed lines are skipped, the rest counts",
       lines({kV5, kKey, "\"Port\"=dword:xyz", "\"Bin\"=hex:1,zz", "garbage",
              "\"Unterminated=\"abc", "\"Long\"=dword:123456789", "\"Trail\"=\"abc\" x",
              "\"NoEq\" \"x\"", "\"Str\"=str(2):\"x\"", "\"Wide\"=hex:100",
              "\"Good\"=\"kept\"", "[HKEY_LOCAL_MACHINE\\Software\\DravolinPexar\\OrvaneCallerID\\v1",
              "\"Hidden\"=\"lost\"", kKey, "\"Tail\"=dword:2"}),
       true,
       {{"Good", v5Text(RegType::Sz, "kept")},
        {"Port", std::nullopt},
        {"Hidden", std::nullopt},
        {"Tail", v5Raw(RegType::Dword, bytes({2, 0, 0, 0}))}},
       {3, 4, 5, 6, 7, 8, 9, 10, 11, 13}},
      {"value before any key", lines({kV5, "\"Port\"=dword:1", kKey}), true,
       {{"Port", std::nullopt}}, {2}},
      {"no header", lines({kKey, "\"Port\"=dword:1"}), false, {}, {1}},
      {"UTF-16 without BOM is not recognised",
       utf16LeBytesFromUtf8(lines({kV5, kKey, "\"Port\"=dword:1"})), false, {}, {1}},
      {"empty file", "", false, {}, {1}},
      {"header only", lines({kV5}), false, {}, {}},
  };
  // clang-format on
}

// Each test gets a fresh temporary directory for its .reg files, and the registry file variable is
// cleared at the end so that no later test opens a path from this one.
class RegFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the pattern is passed as a writable buffer;
    // ASSERT_NE stops the test when no directory could be made.
    std::string pattern = (std::filesystem::temp_directory_path() / "callerid-reg-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    unsetenv("CALLERID_REGISTRY_FILE");
    std::filesystem::remove_all(dir_);
  }

  // Binary mode keeps CRLF and zero bytes as given, and trunc lets a test rewrite a file under the
  // same name; the temporary stream closes at the end of the statement, so the file is complete
  // before the path is returned.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  // Overwrites the variable and opens the service key in one step, because the system registry
  // reads the named file at each open; a null result means no key.
  std::unique_ptr<RegistryKey> openVia(const std::string& path) {
    setenv("CALLERID_REGISTRY_FILE", path.c_str(), 1);
    return systemRegistry().openLocalMachineKey(kSubKey);
  }

  std::string dir_;
};

TEST_F(RegFileTest, FilesReadDirectlyAndThroughTheSystemRegistry) {
  // Gives each case a file of its own, so the reports from one case's content are not mixed with
  // another's.
  int n = 0;
  for (const auto& c : fileCases()) {
    SCOPED_TRACE(c.what);
    RegFile file = RegFile::parse(c.bytes, kKeyPath);
    EXPECT_EQ(file.keyPresent(), c.keyPresent);
    std::vector<size_t> problemLines;
    // Only the line numbers are compared here; the texts of the messages are checked in later
    // tests.
    for (const auto& p : file.problems()) problemLines.push_back(p.line);
    EXPECT_EQ(problemLines, c.problemLines);
    for (const auto& e : c.values)
      EXPECT_EQ(describe(file.value(e.name)), describe(e.value)) << e.name;

    const std::string path = write("case" + std::to_string(n++) + ".reg", c.bytes);
    // Problems are written to stderr, so stderr is captured around the open to look for each
    // reported line.
    testing::internal::CaptureStderr();
    auto key = openVia(path);
    const std::string err = testing::internal::GetCapturedStderr();
    // ASSERT ends the whole test on a mismatch and skips the remaining cases, since the value
    // checks below need the key.
    ASSERT_EQ(key != nullptr, c.keyPresent);
    if (key) {
      for (const auto& e : c.values)
        EXPECT_EQ(describe(key->value(e.name)), describe(e.value)) << e.name;
    }
    // Each problem line must show up as "path:line: ", the prefix the report gives every skipped
    // line.
    for (size_t line : c.problemLines) {
      EXPECT_NE(err.find(path + ":" + std::to_string(line) + ": "), std::string::npos)
          << "line " << line << " not reported in: " << err;
    }
    // A file without problems, whether or not it has the key, must write nothing, not even a
    // summary.
    if (c.problemLines.empty()) {
      EXPECT_EQ(err, "");
    }
  }
}

// Reports are kept per version of the file's content: two opens of an unchanged file print the
// problem and the summary once, and a rewrite prints again.
TEST_F(RegFileTest, MalformedLineIsReportedOncePerVersionOfTheFile) {
  const std::string path = write("bad.reg", lines({kV5, kKey, "\"Port\"=dword:zz", "\"A\"=\"1\""}));
  testing::internal::CaptureStderr();
  ASSERT_NE(openVia(path), nullptr);
  ASSERT_NE(openVia(path), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  // The whole stderr text is compared, so a second copy from the second open fails it; the summary
  // line follows the skipped line.
  EXPECT_EQ(err, "callerid: registry file " + path +
                     ":3: dword needs 1 to 8 hex digits; line skipped\n"
                     "callerid: registry file " +
                     path + ": the settings on skipped lines take their defaults\n");

  write("bad.reg", lines({kV5, kKey, "\"A\"=\"1\"", "\"Port\"=dword:zz"}));
  testing::internal::CaptureStderr();
  ASSERT_NE(openVia(path), nullptr);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(path + ":4: "), std::string::npos) << err;
}

TEST_F(RegFileTest, AFileNotReadAtAllSaysEverySettingTakesItsDefault) {
  const std::string path = write("utf16-no-bom.reg", "W\0i\0n\0");
  testing::internal::CaptureStderr();
  EXPECT_EQ(openVia(path), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(path + ":1: not a registry file"), std::string::npos) << err;
  EXPECT_NE(err.find("callerid: registry file " + path +
                     ": no settings read from it; every setting takes its default\n"),
            std::string::npos)
      << err;
}

// unreadableRegistryFileText reads the variable when it is called. It gives nullopt when the
// variable is unset, empty or names a readable file; otherwise it gives the path, the reason and
// the defaults tail. A directory gets its own reason, not a system error text.
TEST_F(RegFileTest, AnUnreadableFileIsNamedWithTheReason) {
  const std::string readable = write("ok.reg", lines({kV5, kKey}));
  const std::string tail = "; every setting takes its default";
  // Each pair holds the variable's value, or nullopt for unset, and then the expected text, or
  // nullopt for none.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},  // unset: the defaults are the plan
      {"", std::nullopt},
      {readable, std::nullopt},
      {dir_ + "/no-such.reg",
       "registry file " + dir_ + "/no-such.reg: No such file or directory" + tail},
      {dir_, "registry file " + dir_ + ": not a regular file" + tail},
      {readable + "/x", "registry file " + readable + "/x: Not a directory" + tail},
  };
  // Each case sets or clears the variable just before the call, so no case depends on the one
  // before it.
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path.value_or("(unset)"));
    if (path)
      setenv("CALLERID_REGISTRY_FILE", path->c_str(), 1);
    else
      unsetenv("CALLERID_REGISTRY_FILE");
    EXPECT_EQ(unreadableRegistryFileText(), text);
  }
}

// The UTF-8 sample is the UTF-16LE one for Linux editors: the two must not
// drift apart, and both must hold every value of the key without a problem.
TEST_F(RegFileTest, TheTwoSampleSettingsFilesHoldTheSameValues) {
  // CALLERID_SOURCE_DIR points at the source tree, so the sample files under docs are parsed as
  // they are shipped.
  const std::filesystem::path docs = std::filesystem::path(CALLERID_SOURCE_DIR) / "docs";
  auto read = [&](const char* name) {
    std::ifstream in(docs / name, std::ios::binary);
    return RegFile::parse(std::string(std::istreambuf_iterator<char>(in), {}), kKeyPath);
  };
  const RegFile utf16 = read("sample-settings.reg");
  const RegFile utf8 = read("sample-settings-utf8.reg");
  for (const RegFile* f : {&utf16, &utf8}) {
    EXPECT_TRUE(f->keyPresent());
    EXPECT_TRUE(f->problems().empty());
    // Both samples hold 20 values; a value added to only one file changes the count or the name
    // list.
    EXPECT_EQ(f->valueNames().size(), 20u);
  }
  // The name lists are compared as sequences, so the order must match too; ASSERT keeps the
  // per-name loop from running on lists that differ.
  ASSERT_EQ(utf8.valueNames(), utf16.valueNames());
  // describe covers type, flag and bytes, so both encodings must give the same UTF-16LE data for
  // each text.
  for (const std::string& name : utf16.valueNames())
    EXPECT_EQ(describe(utf8.value(name)), describe(utf16.value(name))) << name;
}

// Every way of naming no readable file ends in a null key, the same result as a file without the
// key.
TEST_F(RegFileTest, MissingOrUnnamedFileIsAMissingKey) {
  unsetenv("CALLERID_REGISTRY_FILE");
  EXPECT_EQ(systemRegistry().openLocalMachineKey(kSubKey), nullptr);
  setenv("CALLERID_REGISTRY_FILE", "", 1);
  EXPECT_EQ(systemRegistry().openLocalMachineKey(kSubKey), nullptr);
  EXPECT_EQ(openVia(dir_ + "/no-such.reg"), nullptr);
  EXPECT_EQ(openVia(dir_), nullptr);  // a directory
}

// The file holds two keys, and the registry opens whichever subkey is asked for: "HKLM" and the
// full root both name the local machine, the subkey matches in any case, and a key the file lacks
// gives null.
TEST_F(RegFileTest, TheSystemRegistryOpensTheKeyItIsAskedFor) {
  setenv("CALLERID_REGISTRY_FILE",
         write("two.reg", lines({kV5, "[HKLM\\Software\\A]", "\"X\"=\"1\"",
                                 "[HKEY_LOCAL_MACHINE\\Software\\B]", "\"X\"=\"2\""}))
             .c_str(),
         1);
  // A subkey and what its value X must give; nullopt means the key itself must be missing.
  const std::pair<std::string, std::optional<RegValue>> cases[] = {
      {"Software\\A", v5Text(RegType::Sz, "1")},
      {"software\\b", v5Text(RegType::Sz, "2")},
      {"Software\\C", std::nullopt},
  };
  for (const auto& [subKey, x] : cases) {
    auto key = systemRegistry().openLocalMachineKey(subKey);
    ASSERT_EQ(key != nullptr, x.has_value()) << subKey;
    if (key) {
      EXPECT_EQ(describe(key->value("X")), describe(x)) << subKey;
    }
  }
}

// A key is a snapshot taken at its open: a later open sees the rewritten file, while the first key
// keeps what it read.
TEST_F(RegFileTest, FileIsReadAgainAtEveryOpen) {
  const std::string path = write("live.reg", lines({kV5, kKey, "\"Port\"=dword:00000001"}));
  auto first = openVia(path);
  ASSERT_NE(first, nullptr);
  write("live.reg", lines({kV5, kKey, "\"Port\"=dword:00000002"}));
  auto second = openVia(path);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(describe(second->value("Port")), describe(v5Raw(RegType::Dword, bytes({2, 0, 0, 0}))));
  // A key opened earlier keeps what it read, as one registry handle would.
  EXPECT_EQ(describe(first->value("Port")), describe(v5Raw(RegType::Dword, bytes({1, 0, 0, 0}))));
  std::filesystem::remove(path);
  // After the file is removed, the next open finds nothing and gives no key.
  EXPECT_EQ(openVia(path), nullptr);
}

// Cutting a file anywhere must never crash the parser nor make up values.
TEST_F(RegFileTest, EveryTruncationOfAFileParsesSafely) {
  // The full file holds four named values: Port, S, H across a continuation line, and the default
  // value with the empty name; X is deleted, and the deletion of the other key does not touch this
  // one.
  const std::string full = lines({kV5, kKey, "\"Port\"=dword:00003552", "\"S\"=\"a \\\"b\\\" c\"",
                                  "\"H\"=hex(2):25,00,41,00,\\", "  25,00,00,00", "@=\"d\"",
                                  "\"X\"=-", "[-HKLM\\Software\\Other]"});
  std::set<std::string> known;
  for (const auto& name : RegFile::parse(full, kKeyPath).valueNames()) known.insert(name);
  ASSERT_EQ(known.size(), 4u);
  // The UTF-16 variant is also cut between the two bytes of a code unit; len runs from 0 to the
  // full size inclusive, so both the empty input and the whole file are parsed.
  for (const std::string& variant : {full, utf16WithBom(full)}) {
    for (size_t len = 0; len <= variant.size(); ++len) {
      RegFile file = RegFile::parse(variant.substr(0, len), kKeyPath);
      // Only names are checked: a prefix may hold fewer values or cut data short, but each name it
      // gives must be one the full file has.
      for (const auto& name : file.valueNames()) {
        EXPECT_TRUE(known.count(name))
            << "name '" << name << "' from the first " << len << " bytes";
      }
    }
  }
}

// Configuration reads through the system registry, which rereads the file, so one Configuration
// sees a rewritten file without being rebuilt.
TEST_F(RegFileTest, ConfigurationReadsThroughTheFile) {
  const std::string path =
      write("service.reg",
            lines({kV5, kKey, "\"Port\"=dword:00001f90", "\"CallLogResource\"=\"  events/new \"",
                   "\"StatusInterval\"=hex(5):2a,00,00,00", "\"CallLogBaseURL\"=hex(2):68,00,00,00",
                   "\"CallHistoryCount\"=\"12\""}));
  setenv("CALLERID_REGISTRY_FILE", path.c_str(), 1);
  FakeClock clock;
  Locale locale(LocaleFormats{});
  DiagnosticLog log(clock, locale);
  Configuration config(systemRegistry(), log, locale);
  // The dword 00001f90 is 8080.
  EXPECT_EQ(config.Port(), 8080);
  // The text "  events/new " comes out trimmed and in upper case.
  EXPECT_EQ(config.CallLogResource(), "EVENTS/NEW");
  // A type 5 value with the bytes 2a 00 00 00 gives 42.
  EXPECT_EQ(config.StatusInterval(), 42);
  // The hex(2) data 68 00 00 00 is one UTF-16LE character and a terminator, read as "h".
  EXPECT_EQ(config.CallLogBaseURL(), "h");
  // The text "12" in place of a number is not converted; the accessor throws ConfigurationError.
  EXPECT_THROW(config.CallHistoryCount(), ConfigurationError);
  // CallHistoryInterval is not in the file, so the accessor gives 60.
  EXPECT_EQ(config.CallHistoryInterval(), 60);

  // The file is rewritten as REGEDIT4 with only the URL; the same object sees the new URL, and
  // with Port gone it gives 13647 in place of 8080.
  write("service.reg", lines({"REGEDIT4", kKey, "\"CallLogBaseURL\"=\"http://127.0.0.1:1/x\""}));
  EXPECT_EQ(config.CallLogBaseURL(), "http://127.0.0.1:1/x");
  EXPECT_EQ(config.Port(), 13647);
}

}  // namespace
}  // namespace callerid::platform
