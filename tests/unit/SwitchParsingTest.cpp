// The command line decides between installing, removing and running.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "service/ServiceApplication.h"

namespace callerid {
namespace {

using Mode = Switches::Mode;

struct Case {
  std::vector<std::string> args;
  Mode mode;
  bool silent;
};

TEST(SwitchParsing, ModeAndSilentFromTheArguments) {
  const Case cases[] = {
      {{}, Mode::RunService, false},
      {{"/install"}, Mode::Install, false},
      {{"-INSTALL"}, Mode::Install, false},
      {{"/Install"}, Mode::Install, false},
      {{"-iNsTaLl", "/SiLeNt"}, Mode::Install, true},
      {{"/uninstall"}, Mode::Uninstall, false},
      {{"-UNINSTALL", "-silent"}, Mode::Uninstall, true},
      // Compared whole: a longer or shorter word is no switch.
      {{"/install2"}, Mode::RunService, false},
      {{"/instal"}, Mode::RunService, false},
      {{"/install "}, Mode::RunService, false},
      // Without its "/" or "-" a word is ignored.
      {{"install"}, Mode::RunService, false},
      {{"\\install"}, Mode::RunService, false},
      {{"--install"}, Mode::RunService, false},
      {{"/", "-", ""}, Mode::RunService, false},
      // INSTALL wins; UNINSTALL only counts without it, in either order.
      {{"/install", "/uninstall"}, Mode::Install, false},
      {{"/uninstall", "/install"}, Mode::Install, false},
      // SILENT alone runs the service; unknown switches are ignored.
      {{"/silent"}, Mode::RunService, true},
      {{"/verbose", "/uninstall", "extra"}, Mode::Uninstall, false},
      // Only ASCII letters fold: the Turkish dotless and dotted i are not "I".
      {{"/\xC4\xB1nstall"}, Mode::RunService, false},
      {{"/\xC4\xB0NSTALL"}, Mode::RunService, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    const Switches s = parseSwitches(c.args);
    EXPECT_EQ(s.mode(), c.mode);
    EXPECT_EQ(s.silent, c.silent);
  }
}

TEST(SwitchParsing, InformationRequestsAreExactAndLeaveTheSwitchesAlone) {
  using Request = InformationRequest;
  const std::pair<std::vector<std::string>, Request> cases[] = {
      {{}, Request::None},
      {{"--help"}, Request::Help},
      {{"-h"}, Request::Help},
      {{"--version"}, Request::Version},
      // Wherever it stands, also beside an install switch: nothing else runs.
      {{"/install", "--help"}, Request::Help},
      {{"extra", "--version", "/uninstall"}, Request::Version},
      // The first request counts.
      {{"--version", "-h"}, Request::Version},
      {{"-h", "--version"}, Request::Help},
      // Spelled exactly: no case folding, no abbreviation, no "/" form, which
      // would be taken for a switch.
      {{"--HELP"}, Request::None},
      {{"-H"}, Request::None},
      {{"--hel"}, Request::None},
      {{"/help"}, Request::None},
      {{"/h"}, Request::None},
      {{"-version"}, Request::None},
      {{"--help=1"}, Request::None},
      {{"help"}, Request::None},
  };
  for (const auto& [args, request] : cases) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(findInformationRequest(args), request);
  }
  // The switch rules do not know them: on Windows "--help" runs the service
  // as before, and "/install --help" still reads as INSTALL there.
  EXPECT_EQ(parseSwitches({"--help"}).mode(), Switches::Mode::RunService);
  EXPECT_EQ(parseSwitches({"-h", "--version"}).mode(), Switches::Mode::RunService);
  EXPECT_EQ(parseSwitches({"/install", "--help"}).mode(), Switches::Mode::Install);
}

}  // namespace
}  // namespace callerid
