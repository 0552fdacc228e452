// The Linux host as a person or systemd uses it: the built callerid-service
// run with switches and signals, on 127.0.0.1 with an ephemeral port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace callerid {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path hostBinary() {
  const char* dir = std::getenv("CALLERID_BUILD_DIR");
  const fs::path base = (dir && *dir)
                            ? fs::path(dir)
                            : fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  return base / "bin" / "callerid-service";
}

// A port nothing listens on right now (the kernel's pick, released again).
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Every 10 ms: a check here connects to the host or reaps a process.
constexpr auto kCheckEvery = 10ms;

// One run of the host with its own environment; stdout and stderr go to
// files in the scratch directory.
class HostProcess {
 public:
  // `descriptorLimit`, when given, is the child's RLIMIT_NOFILE before exec.
  HostProcess(const testing::TempDir& dir, std::vector<std::string> args,
              std::vector<std::string> env, const rlimit* descriptorLimit = nullptr)
      : out_(dir.file("stdout." + std::to_string(++runs_))),
        err_(dir.file("stderr." + std::to_string(runs_))) {
    const std::string exe = hostBinary().string();
    args.insert(args.begin(), exe);
    // Everything the child needs is prepared before the fork: it only makes
    // system calls until execve.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& v : env) envp.push_back(v.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
      if (descriptorLimit && ::setrlimit(RLIMIT_NOFILE, descriptorLimit) != 0) ::_exit(126);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(o);
    ::close(e);
  }
  ~HostProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // The exit status, or -1 when the process did not end in time (it is then
  // killed by the destructor).
  int wait(std::chrono::milliseconds limit = 10s) {
    int status = 0;
    const bool done = testing::waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                                       limit, kCheckEvery);
    if (!done) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string out() const { return readAll(out_); }
  std::string err() const { return readAll(err_); }

 private:
  static std::string readAll(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    return text;
  }
  static inline int runs_ = 0;
  std::string out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

class LinuxHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(hostBinary())) GTEST_SKIP() << "not built: " << hostBinary();
    fs::create_directories(dir.file("c"));
    fs::create_directories(dir.file("units"));
    dir.write("c/CallerIDLog.txt", "");
  }
  void writeSettings(const std::string& portLine) {
    dir.write("settings.reg",
              "Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\Software\\DravolinPexar\\OrvaneCallerID\\v1]\r\n" +
                  portLine + "\r\n");
  }
  std::vector<std::string> env() const {
    return {"CALLERID_REGISTRY_FILE=settings.reg", "CALLERID_DRIVE_C=" + dir.file("c"),
            "CALLERID_LOCAL_ADDRESS=127.0.0.1", "CALLERID_SYSTEMD_DIR=" + dir.file("units")};
  }
  std::string log() const { return dir.read("c/CallerIDLog.txt"); }
  // The settings file with the port the host is to listen on.
  int writeSettingsWithFreePort() {
    const int port = freePort();
    char line[64];
    std::snprintf(line, sizeof line, "\"Port\"=dword:%08x", port);
    writeSettings(line);
    return port;
  }

  testing::TempDir dir;
};

TEST_F(LinuxHost, InstallAndUninstallSwitches) {
  const std::string unit = dir.file("units/callerid-service.service");
  {
    HostProcess p(dir, {"-Install"}, env());
    ASSERT_EQ(p.wait(), 0) << p.err();
    EXPECT_EQ(p.out(), "Service installed successfully\n");
    EXPECT_EQ(p.err(), "");
  }
  const std::string text = dir.read("units/callerid-service.service");
  EXPECT_NE(text.find("ExecStart=\"" + hostBinary().string() + "\"\n"), std::string::npos) << text;
  // The relative registry path is made absolute: the service starts in "/".
  EXPECT_NE(text.find("Environment=\"CALLERID_REGISTRY_FILE=" + dir.file("settings.reg") + "\"\n"),
            std::string::npos)
      << text;
  // The service object was created before the switches were acted on.
  EXPECT_NE(log().find("Service Create : "), std::string::npos);
  {
    HostProcess p(dir, {"/INSTALL", "/SILENT"}, env());
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(),
              "Service \"OrvaneCallerID Dravolin Pexar\" failed to install with error: "
              "\"System Error.  Code: 17.\nFile exists\"\n");
  }
  {
    HostProcess p(dir, {"/uninstall", "/silent"}, env());
    EXPECT_EQ(p.wait(), 0) << p.err();
    EXPECT_EQ(p.out(), "");
    EXPECT_FALSE(fs::exists(unit));
  }
  {
    HostProcess p(dir, {"/UNINSTALL"}, env());
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(p.err().find("failed to uninstall with error: \"System Error.  Code: 2.\n"),
              std::string::npos)
        << p.err();
  }
}

TEST_F(LinuxHost, HelpAndVersionAnswerAndStartNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string outStart;  // what stdout begins with
  };
  const Case cases[] = {
      {{"--help"}, "Usage: callerid-service"},
      {{"-h"}, "Usage: callerid-service"},
      // Asked beside an install switch: nothing is installed.
      {{"/INSTALL", "--help"}, "Usage: callerid-service"},
      {{"--version"}, "callerid-service "},
      {{"/uninstall", "--version"}, "callerid-service "},
  };
  const int port = writeSettingsWithFreePort();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    HostProcess p(dir, c.args, env());
    ASSERT_EQ(p.wait(), 0) << p.err();
    EXPECT_EQ(p.out().rfind(c.outStart, 0), 0u) << p.out();
    EXPECT_EQ(p.err(), "");
    EXPECT_FALSE(accepts(port));
  }
  HostProcess help(dir, {"-h"}, env());
  ASSERT_EQ(help.wait(), 0);
  const std::string usage = help.out();
  for (const char* topic : {"/INSTALL", "/UNINSTALL", "/SILENT", "CALLERID_REGISTRY_FILE",
                            "CALLERID_DRIVE_C", "CALLERID_LOCAL_ADDRESS", "CALLERID_SYSTEMD_DIR",
                            "SIGTERM", "SIGUSR1", "SIGUSR2", "CallerIDLog.txt", "syslog"})
    EXPECT_NE(usage.find(topic), std::string::npos) << topic;
  // No service object was created (its log line would be there), no unit
  // written.
  EXPECT_EQ(log(), "");
  EXPECT_TRUE(fs::is_empty(dir.file("units")));
}

// Problems with the settings file are said on stderr and the host goes on
// with the defaults for what it could not read.
TEST_F(LinuxHost, SaysWhenTheSettingsFileCannotBeUsed) {
  {
    // A bad line, the port still read: the host serves on it.
    const int port = freePort();
    char portLine[64];
    std::snprintf(portLine, sizeof portLine, "\"Port\"=dword:%08x", port);
    writeSettings(std::string("\"CallLogTimeout\"=dword:zz\r\n") + portLine);
    HostProcess p(dir, {}, env());
    ASSERT_TRUE(testing::waitFor([&] { return accepts(port); }, 5s, kCheckEvery)) << p.err();
    const std::string err = p.err();
    EXPECT_NE(err.find("settings.reg:4: dword needs 1 to 8 hex digits; line skipped\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("settings.reg: the settings on skipped lines take their defaults\n"),
              std::string::npos)
        << err;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0) << p.err();
  }
  {
    // No file: the host says so once and takes the default port. That port
    // is held here (or by someone else), so the start fails at once instead
    // of serving on a fixed port: the line must come before that.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(13647);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool held =
        ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(holder, 1) == 0;
    if (!held && !accepts(13647)) {
      ::close(holder);
      GTEST_SKIP() << "port 13647 can be neither held nor found in use";
    }
    fs::remove(dir.file("settings.reg"));
    HostProcess p(dir, {}, env());
    EXPECT_EQ(p.wait(), 1);
    ::close(holder);
    const std::string err = p.err();
    const std::string line =
        "callerid: registry file settings.reg: No such file or directory; "
        "every setting takes its default\n";
    EXPECT_EQ(err.rfind(line, 0), 0u) << err;
    EXPECT_EQ(err.find(line, 1), std::string::npos) << "said more than once: " << err;
  }
}

TEST_F(LinuxHost, SignalsPauseContinueAndStop) {
  const int port = writeSettingsWithFreePort();
  // Not a switch: the host runs as the service.
  HostProcess p(dir, {"install", "/install2"}, env());
  ASSERT_TRUE(testing::waitFor([&] { return accepts(port); }, 5s, kCheckEvery)) << p.err();

  p.signal(SIGUSR1);
  EXPECT_TRUE(testing::waitFor([&] { return !accepts(port); }, 5s, kCheckEvery))
      << "still listening after pause";
  p.signal(SIGUSR2);
  EXPECT_TRUE(testing::waitFor([&] { return accepts(port); }, 5s, kCheckEvery))
      << "not listening after continue";
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_FALSE(accepts(port));
  // The pause closed the log for good: one start, one stop line.
  const std::string text = log();
  EXPECT_NE(text.find("Service Start : "), std::string::npos) << text;
  EXPECT_EQ(text.find("Service Stop : "), text.rfind("Service Stop : ")) << text;
}

// "Max open files  <soft>  <hard>  files" of /proc/<pid>/limits.
std::pair<std::string, std::string> openFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST_F(LinuxHost, RaisesItsSoftDescriptorLimitToTheHardOne) {
  // Started the way a shell or an older systemd starts it: soft 256.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlimit low{256, std::min<rlim_t>(own.rlim_max, 4096)};
  ASSERT_LT(low.rlim_cur, low.rlim_max);
  const int port = writeSettingsWithFreePort();
  HostProcess p(dir, {}, env(), &low);
  ASSERT_TRUE(testing::waitFor([&] { return accepts(port); }, 5s, kCheckEvery)) << p.err();
  const auto [soft, hard] = openFileLimits(p.pid());
  EXPECT_EQ(hard, std::to_string(low.rlim_max));
  EXPECT_EQ(soft, hard);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.err();
}

TEST_F(LinuxHost, AStartThatFailsEndsTheProcessWithTheError) {
  writeSettings("\"Port\"=\"x\"");  // text where a number belongs
  HostProcess p(dir, {}, env());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.err().find("callerid-service: Service failed on start: Invalid data type for 'Port'"),
            std::string::npos)
      << p.err();
}

}  // namespace
}  // namespace callerid
