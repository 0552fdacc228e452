// Installing and removing the service: the messages the person sees, what
// SILENT silences, the exit codes, and the systemd unit of the Linux host.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/ErrorReport.h"
#include "service/ServiceApplication.h"
#include "service/ServiceInstallerPosix.h"
#include "tests/support/TempDir.h"

namespace callerid {
namespace {

// What a Windows manager says when the service exists already, and when the
// caller lacks the rights.
const std::string kExistsText =
    "System Error.  Code: 1073.\r\nThe specified service already exists.";
// This is the text the fake throws when deleting fails; the person sees it only quoted inside the
// uninstall-failed message.
const std::string kNoServiceText =
    "System Error.  Code: 1060.\r\nThe specified service does not exist as an installed service.";
const std::string kDeniedText = "System Error.  Code: 5.\r\nAccess is denied.";

// Records each call in order. Open, create or delete throws a SystemError with its error field as
// the code when that field is nonzero. Close never throws, so the expected call lists show that
// close still runs after a failure.
class FakeManager : public ServiceManager {
 public:
  void open() override {
    calls.push_back("open");
    if (openError) throw SystemError(openError, kDeniedText);
  }
  void createService() override {
    calls.push_back("create");
    if (createError) throw SystemError(createError, kExistsText);
  }
  void deleteService() override {
    calls.push_back("delete");
    if (deleteError) throw SystemError(deleteError, kNoServiceText);
  }
  void close() override { calls.push_back("close"); }

  // Zero lets the step succeed. A nonzero open error also becomes runInstaller's exit code in the
  // cases below, while create and delete failures give 1.
  int openError = 0;
  int createError = 0;
  int deleteError = 0;
  std::vector<std::string> calls;
};

// Prefixes each message with its kind, so one vector records both the order of the messages and
// which box each would be.
class RecordingMessages : public UserMessages {
 public:
  void information(const std::string& text) override { shown.push_back("info: " + text); }
  void error(const std::string& text) override { shown.push_back("error: " + text); }
  void unhandledError(const std::string& text) override { shown.push_back("unhandled: " + text); }
  std::vector<std::string> shown;
};

// args go through parseSwitches, and the three error codes are copied onto the FakeManager; calls,
// shown and exitCode are what the run must produce.
struct Case {
  const char* name;
  std::vector<std::string> args;
  int openError, createError, deleteError;
  std::vector<std::string> calls;
  std::vector<std::string> shown;
  int exitCode;
};

// The table fixes these rules. Switches match in any case, with / or -. SILENT removes only the
// success box. A failed create or delete shows an error naming the service and the manager's text,
// and exits 1. A manager that cannot be opened gives an unhandled error, with its code as the exit
// code. With both switches, only the install runs.
TEST(ServiceInstall, MessagesAndExitCodes) {
  const std::string installFailed =
      "error: Service \"OrvaneCallerID Dravolin Pexar\" failed to install with error: \"" +
      kExistsText + "\"";
  const std::string uninstallFailed =
      "error: Service \"OrvaneCallerID Dravolin Pexar\" failed to uninstall with error: \"" +
      kNoServiceText + "\"";
  // clang-format off
  const Case cases[] = {
      {"install", {"/INSTALL"}, 0, 0, 0, {"open", "create", "close"},
       {"info: Service installed successfully"}, 0},
      {"silent install", {"/install", "/silent"}, 0, 0, 0, {"open", "create", "close"}, {}, 0},
      {"install over an existing service", {"/INSTALL"}, 0, 1073, 0, {"open", "create", "close"},
       {installFailed}, 1},
      {"SILENT does not hide a failure", {"/INSTALL", "/SILENT"}, 0, 1073, 0,
       {"open", "create", "close"}, {installFailed}, 1},
      {"uninstall", {"-uninstall"}, 0, 0, 0, {"open", "delete", "close"},
       {"info: Service uninstalled successfully"}, 0},
      {"silent uninstall", {"-uninstall", "-silent"}, 0, 0, 0, {"open", "delete", "close"}, {}, 0},
      {"uninstall of a missing service", {"/UNINSTALL", "/SILENT"}, 0, 0, 1060,
       {"open", "delete", "close"}, {uninstallFailed}, 1},
      {"install and uninstall together only install", {"/uninstall", "/install"}, 0, 0, 0,
       {"open", "create", "close"}, {"info: Service installed successfully"}, 0},
      // No rights to the manager at all: none of the install boxes, the
      // system error as an unhandled error and its code as the exit code.
      {"manager cannot be opened", {"/INSTALL", "/SILENT"}, 5, 0, 0, {"open", "close"},
       {"unhandled: " + kDeniedText}, 5},
      {"manager cannot be opened for uninstall", {"/UNINSTALL"}, 5, 0, 0, {"open", "close"},
       {"unhandled: " + kDeniedText}, 5},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeManager manager;
    manager.openError = c.openError;
    manager.createError = c.createError;
    manager.deleteError = c.deleteError;
    RecordingMessages messages;
    // A new manager and message sink per case keep each journal to this run alone.
    EXPECT_EQ(runInstaller(parseSwitches(c.args), manager, messages), c.exitCode);
    EXPECT_EQ(manager.calls, c.calls);
    EXPECT_EQ(messages.shown, c.shown);
  }
}

// The path is wrapped in double quotes only when it contains a blank; otherwise it comes back
// unchanged.
TEST(ServiceInstall, ExecutablePathIsQuotedOnlyWithABlank) {
  EXPECT_EQ(quotedExecutablePath(R"(C:\svc\CallerIDService.exe)"), R"(C:\svc\CallerIDService.exe)");
  EXPECT_EQ(quotedExecutablePath(R"(C:\Program Files\Caller\CallerIDService.exe)"),
            R"("C:\Program Files\Caller\CallerIDService.exe")");
}

// Code and message are joined by a plain newline here, unlike the CR-LF in the Windows texts
// above.
TEST(ServiceInstall, SystemErrorTextNamesCodeAndMessage) {
  EXPECT_EQ(platform::systemErrorText(ENOENT),
            "System Error.  Code: 2.\nNo such file or directory");
  EXPECT_EQ(platform::systemErrorText(EEXIST), "System Error.  Code: 17.\nFile exists");
}

// The Linux host's unit file in a scratch unit directory.
class SystemdUnit : public ::testing::Test {
 protected:
  // Settings that write into the scratch directory. Each environment pair becomes an Environment=
  // line and each unset variable a commented #Environment= line, as the install test checks.
  SystemdUnitManager::Settings settings(const std::string& exe = "/opt/callerid/callerid-service") {
    SystemdUnitManager::Settings s;
    s.unitDirectory = dir.path();
    s.executablePath = exe;
    s.environment = {{"CALLERID_REGISTRY_FILE", "/etc/callerid/my settings.reg"},
                     {"CALLERID_DRIVE_C", "/var/lib/callerid"}};
    s.unsetVariables = {"CALLERID_LOCAL_ADDRESS"};
    return s;
  }
  // lstat does not follow links, so a dangling symlink still counts as present. The check on the
  // .wants link after uninstall needs that, because the link's target is removed as well.
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  testing::TempDir dir;
};

TEST_F(SystemdUnit, InstallWritesAnEnabledUnitAndUninstallRemovesIt) {
  SystemdUnitManager manager(settings());
  RecordingMessages messages;
  ASSERT_EQ(runInstaller(parseSwitches({"/INSTALL"}), manager, messages), 0);
  EXPECT_EQ(messages.shown, std::vector<std::string>{"info: Service installed successfully"});

  // The unit file is read by the fixed name callerid-service.service; a second manager with
  // another executable path collides with it below.
  const std::string unit = dir.read("callerid-service.service");
  // Each fragment starts and ends at a line break, so it must match a whole line, and the
  // [Install] fragment also requires the blank line before its section.
  for (const char* line : {
           "\n[Unit]\nDescription=OrvaneCallerID Dravolin Pexar\n",
           "\nExecStart=\"/opt/callerid/callerid-service\"\n",
           "\nEnvironment=\"CALLERID_REGISTRY_FILE=/etc/callerid/my settings.reg\"\n",
           "\nEnvironment=\"CALLERID_DRIVE_C=/var/lib/callerid\"\n",
           "\n#Environment=\"CALLERID_LOCAL_ADDRESS=",
           "\nType=exec\n",
           "\nRestart=on-failure\n",
           "\nLimitNOFILE=65536\n",
           "\nDynamicUser=yes\n",
           "\nStateDirectory=\"callerid\"\n",
           "\nProtectSystem=strict\n",
           "\nCapabilityBoundingSet=\n",
           "\nRestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n",
           "\nSystemCallFilter=@system-service\n",
           "\n\n[Install]\nWantedBy=multi-user.target\n",
       }) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << "\nin:\n" << unit;
  }
  // Enabling is a symlink in multi-user.target.wants whose target is the unit's full path inside
  // the scratch directory.
  const std::string link = dir.file("multi-user.target.wants/callerid-service.service");
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), dir.file("callerid-service.service"));

  // A second install fails like registering a service twice and leaves the
  // installed unit alone; nothing is left behind in the directory.
  SystemdUnitManager other(settings("/elsewhere/callerid-service"));
  messages.shown.clear();
  // The second install is refused with exit 1 and the EEXIST text, just like a create that finds
  // the service already registered, and SILENT does not hide it.
  EXPECT_EQ(runInstaller(parseSwitches({"/INSTALL", "/SILENT"}), other, messages), 1);
  EXPECT_EQ(messages.shown,
            std::vector<std::string>{
                "error: Service \"OrvaneCallerID Dravolin Pexar\" failed to install with error: "
                "\"System Error.  Code: 17.\nFile exists\""});
  EXPECT_EQ(dir.read("callerid-service.service"), unit);
  size_t entries = 0;
  // Counting entries catches any temporary or partial file that the refused install might leave
  // beside the unit.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // the unit and the .wants directory

  messages.shown.clear();
  // Uninstall goes through the first manager and removes both the unit file and its link.
  EXPECT_EQ(runInstaller(parseSwitches({"/UNINSTALL", "/SILENT"}), manager, messages), 0);
  EXPECT_TRUE(messages.shown.empty());
  EXPECT_FALSE(exists(dir.file("callerid-service.service")));
  EXPECT_FALSE(exists(link));

  // messages is still empty from the silent run, so the failure is the only line. The unit file is
  // already gone, so ENOENT gives exit 1.
  EXPECT_EQ(runInstaller(parseSwitches({"/UNINSTALL"}), manager, messages), 1);
  EXPECT_EQ(messages.shown,
            std::vector<std::string>{
                "error: Service \"OrvaneCallerID Dravolin Pexar\" failed to uninstall with error: "
                "\"System Error.  Code: 2.\nNo such file or directory\""});
}

TEST_F(SystemdUnit, PathsAreQuotedForSystemd) {
  SystemdUnitManager manager(settings(R"(/opt/caller id/100%"x"\callerid-service)"));
  EXPECT_NE(manager.unitText().find(R"(ExecStart="/opt/caller id/100%%\"x\"\\callerid-service")"),
            std::string::npos)
      << manager.unitText();
}

// Where the service may write and what it may read: the drive-C directory
// is the only writable place, and paths under a home stay reachable.
TEST_F(SystemdUnit, ConfinementFollowsTheDirectoriesItNeeds) {
  // Each case sets the executable and environment, then lists text the unit must and must not
  // contain. With no drive C, the unit sets it to /var/lib/callerid with StateDirectory callerid.
  // A drive C under /var/lib names its own state directory, without the trailing slash. A drive C
  // elsewhere gets ReadWritePaths. Any path under /home or /root relaxes ProtectHome from yes to
  // read-only.
  struct ConfinementCase {
    const char* name;
    std::string exe;
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // clang-format off
  const ConfinementCase cases[] = {
      {"no drive C given: the state directory", "/usr/bin/callerid-service", {},
       {"\nEnvironment=\"CALLERID_DRIVE_C=/var/lib/callerid\"\n", "\nStateDirectory=\"callerid\"\n",
        "\nProtectHome=yes\n"},
       {"ReadWritePaths=", "#Environment=\"CALLERID_DRIVE_C"}},
      {"drive C under /var/lib: its own state directory", "/usr/bin/callerid-service",
       {{"CALLERID_DRIVE_C", "/var/lib/caller id/"}},
       {"\nEnvironment=\"CALLERID_DRIVE_C=/var/lib/caller id/\"\n",
        "\nStateDirectory=\"caller id\"\n"},
       {"ReadWritePaths=", "/var/lib/callerid"}},
      {"drive C elsewhere: opened for writing", "/opt/callerid/callerid-service",
       {{"CALLERID_DRIVE_C", "/srv/callerid"}},
       {"\nReadWritePaths=\"/srv/callerid\"\n", "\nStateDirectory=\"callerid\"\n",
        "\nProtectHome=yes\n"},
       {}},
      {"executable in a home: homes read-only", "/home/ann/build/callerid-service", {},
       {"\nProtectHome=read-only\n"}, {"ProtectHome=yes"}},
      {"settings in root's home", "/usr/bin/callerid-service",
       {{"CALLERID_REGISTRY_FILE", "/root/settings.reg"}}, {"\nProtectHome=read-only\n"}, {}},
      {"drive C in a home: writable there", "/usr/bin/callerid-service",
       {{"CALLERID_DRIVE_C", "/home/ann/drive_c"}},
       {"\nReadWritePaths=\"/home/ann/drive_c\"\n", "\nProtectHome=read-only\n"}, {}},
  };
  // clang-format on
  for (const ConfinementCase& c : cases) {
    SCOPED_TRACE(c.name);
    SystemdUnitManager::Settings s;
    s.unitDirectory = dir.path();
    s.executablePath = c.exe;
    s.environment = c.environment;
    // Both variables start as unset, and any the case sets is removed again, so each one is either
    // an Environment= line or a commented one, never both.
    s.unsetVariables = {"CALLERID_DRIVE_C", "CALLERID_LOCAL_ADDRESS"};
    for (const auto& [name, value] : c.environment) std::erase(s.unsetVariables, name);
    // unitText gives the rendered text directly; no install runs here.
    const std::string unit = SystemdUnitManager(s).unitText();
    for (const std::string& text : c.present) {
      EXPECT_NE(unit.find(text), std::string::npos) << text << "\nin:\n" << unit;
    }
    for (const std::string& text : c.absent) {
      EXPECT_EQ(unit.find(text), std::string::npos) << text << "\nin:\n" << unit;
    }
  }
}

// The system's first line stays as it is; the directory that was meant
// follows, since "No such file or directory" alone does not say which.
TEST_F(SystemdUnit, AMissingUnitDirectoryIsAnUnhandledErrorNamingIt) {
  // A second scratch directory holding an empty plain file, so that a unit directory which is
  // really a file yields ENOTDIR.
  testing::TempDir other;
  other.write("plain-file", "");
  const struct {
    std::string directory;
    int code;
    std::string text;
  } cases[] = {
      {dir.file("missing"), ENOENT, "System Error.  Code: 2.\nNo such file or directory"},
      {other.file("plain-file"), ENOTDIR, "System Error.  Code: 20.\nNot a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    auto s = settings();
    s.unitDirectory = c.directory;
    SystemdUnitManager manager(s);
    RecordingMessages messages;
    // Both cases end like a manager that cannot be opened: an unhandled message and the errno
    // value as the exit code, rather than the install-failed box with 1.
    EXPECT_EQ(runInstaller(parseSwitches({"/INSTALL"}), manager, messages), c.code);
    // The message keeps the system text, then appends the directory after a colon and a line
    // naming CALLERID_SYSTEMD_DIR as the way to choose another.
    EXPECT_EQ(messages.shown,
              std::vector<std::string>{"unhandled: " + c.text + ": " + c.directory +
                                       "\n(the systemd unit directory; CALLERID_SYSTEMD_DIR "
                                       "names another)"});
  }
}

}  // namespace
}  // namespace callerid
