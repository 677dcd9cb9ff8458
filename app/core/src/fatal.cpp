/*
 * Gives unrecoverable faults two endings, depending on the thread. A fault is thrown as an
 * exception; one that escapes a background body is logged and ends that thread alone. One that
 * escapes the main body is printed, and the process exits at once with status 101.
 */
#include "pellora/core/fatal.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace pellora {

void fatal(const std::string& message) {
  throw FatalFault(message);
}

void spawn_background_thread(std::string name, std::function<void()> body) {
  try {
    std::thread thread([name = std::move(name), body = std::move(body)]() {
      try {
        body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "thread '%s' panicked: %s\n", name.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "thread '%s' panicked\n", name.c_str());
      }
    });
    thread.detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

void name_this_thread(const char* name) {
  // Linux refuses a thread name over 15 bytes plus the terminator, so a longer one is cut to fit.
  char cut[16] = {};
  std::snprintf(cut, sizeof cut, "%s", name);
  (void)pthread_setname_np(pthread_self(), cut);
}

void end_process_after_fault(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  // The background threads are never joined; leave without running static destructors under them.
  std::_Exit(101);
}

int run_main_thread(const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    end_process_after_fault(e.what());
  } catch (...) {
    end_process_after_fault("fatal fault");
  }
}

}  // namespace pellora
