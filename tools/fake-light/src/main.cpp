// fake-light: plays a light device on a pseudo-terminal until interrupted.
//
//   fake-light [--reply LINE | --silent] [--delay MS] [--garbage TEXT] [--link PATH]
//
// Prints the path to open, then one line per received command with its UTC time. Point the app
// at it with PELLORA_LIGHT_EXTRA_PORTS=<path>; the bridge only picks ports whose name looks like a
// USB serial adapter, so give a --link such as /tmp/cu.usbserial-fake.

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

#include "pellora/fake_light/fake_light.hpp"

namespace {

int usage() {
  std::cerr << "usage: fake-light [--reply LINE | --silent] [--delay MS] [--garbage TEXT] "
               "[--link PATH]\n";
  return 2;
}

std::string wall_text(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  pellora::fake_light::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--reply" && has_value) {
      options.reply = argv[++i];
    } else if (arg == "--silent") {
      options.reply.reset();
    } else if (arg == "--delay" && has_value) {
      options.reply_delay = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else if (arg == "--garbage" && has_value) {
      options.garbage = argv[++i];
    } else if (arg == "--link" && has_value) {
      options.link = argv[++i];
    } else {
      return usage();
    }
  }

  // Blocked before the light's thread starts, so only sigwait below ever takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    pellora::fake_light::FakeLight light(options);
    light.on_line([](const pellora::fake_light::ReceivedLine& line) {
      std::cout << wall_text(line.wall) << ' ' << line.text << std::endl;
    });
    std::cout << light.path() << std::endl;
    int signal = 0;
    sigwait(&stop_signals, &signal);
  } catch (const std::exception& e) {
    std::cerr << "fake-light: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
