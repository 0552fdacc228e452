// A small server for the browser test and the HTTP benchmark: the web
// library on its own, with a status text the caller controls.
//
//   callerid_web_testserver [--port N] [--status TEXT | --status-file PATH]
//                           [--history TEXT] [--local-address A] [--port-file PATH]
//
// --status-file is read again every 50 ms, so a test can change the status
// while a page is open. The bound port is printed as "listening on PORT"
// (and written to --port-file). Ends on SIGINT or SIGTERM. Without a status
// file the main thread sleeps until then, so the process's idle CPU is the
// server's own.

#include <pthread.h>
#include <signal.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "service/core/SharedState.h"
#include "web/HttpServer.h"
#include "web/WebApplication.h"

namespace {

std::atomic<bool> stopRequested{false};

extern "C" void onSignal(int) { stopRequested.store(true); }

bool readFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  text = content.str();
  return true;
}

int usage(const char* message) {
  std::cerr << "callerid_web_testserver: " << message << "\n"
            << "usage: callerid_web_testserver [--port N] [--status TEXT | --status-file PATH]\n"
            << "       [--history TEXT] [--local-address A] [--port-file PATH]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  std::string status = "initializing.";
  std::string statusFile;
  std::string history;
  std::string localAddress = "127.0.0.1";
  std::string portFile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage("--port needs a number 0..65535");
    } else if (arg == "--status") {
      status = value;
    } else if (arg == "--status-file") {
      statusFile = value;
    } else if (arg == "--history") {
      history = value;
    } else if (arg == "--local-address") {
      localAddress = value;
    } else if (arg == "--port-file") {
      portFile = value;
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }

  callerid::SharedState state;
  state.StatusText.set(status);
  state.CallHistoryText.set(history);
  state.LocalAddress.set(localAddress);
  std::string lastFileText;
  if (!statusFile.empty() && readFile(statusFile, lastFileText)) state.StatusText.set(lastFileText);

  // SIGINT and SIGTERM are taken by sigwait below (or by the handler while
  // a status file is watched); blocked before the server starts its
  // threads so that none of them takes the signal.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (statusFile.empty()) pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Wired as the host wires them: the application answers, the server only
  // carries its answers.
  callerid::WebApplication app(state, callerid::platform::systemClock());
  callerid::HttpServer server(
      [&app](const callerid::HttpRequest& request) { return app.handle(request); });
  server.ClearBindings();
  server.SetDefaultPort(static_cast<uint16_t>(port));
  try {
    server.Activate();
  } catch (const std::exception& e) {
    std::cerr << "callerid_web_testserver: " << e.what() << "\n";
    return 1;
  }
  state.ServerPort.store(server.BoundPort());
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  if (!portFile.empty()) std::ofstream(portFile) << server.BoundPort() << "\n";
  std::cout << "listening on " << server.BoundPort() << std::endl;

  if (statusFile.empty()) {
    // Nothing to watch: sleep until told to stop, so that the process's
    // idle CPU is the server's own.
    int received = 0;
    sigwait(&stopSignals, &received);
    stopRequested.store(true);
  }
  while (!stopRequested.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string text;
    if (!statusFile.empty() && readFile(statusFile, text) && text != lastFileText) {
      lastFileText = text;
      state.StatusText.set(text);
    }
  }
  app.TerminateAllSessions();
  server.Deactivate();
  return 0;
}
