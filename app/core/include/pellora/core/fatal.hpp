#pragma once
// Fatal faults: an unrecoverable internal fault ends the thread that hits it (the whole process on
// the main thread) after printing its message to standard error.

#include <functional>
#include <stdexcept>
#include <string>

namespace pellora {

class FatalFault : public std::runtime_error {
 public:
  explicit FatalFault(const std::string& message) : std::runtime_error(message) {}
};

// Raises a fatal fault on the calling thread.
[[noreturn]] void fatal(const std::string& message);

// Starts a detached background thread running `body`. A fault on it (a FatalFault or any other
// exception) prints "thread '{name}' panicked: {message}" to standard error and ends only that
// thread. Failing to create the thread is the fatal fault "failed to spawn thread" on the caller.
void spawn_background_thread(std::string name, std::function<void()> body);

// Gives the calling thread the name that `top -H` and debuggers show (cut to the system's 15
// bytes). Separate from the name above, which only the fault message uses.
void name_this_thread(const char* name);

// Prints `message` and ends the process with status 101: the main thread's fatal fault, for code
// that runs under the GUI toolkit's loop where an exception must not travel.
[[noreturn]] void end_process_after_fault(const std::string& message);

// Runs the main thread's body: a fault prints its message and ends the process with status 101.
int run_main_thread(const std::function<int()>& body);

}  // namespace pellora
