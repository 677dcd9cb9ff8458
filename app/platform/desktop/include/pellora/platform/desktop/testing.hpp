#pragma once
// Hooks into the real layer for its own tests and the shell's end-to-end checks. Main thread.

#include <chrono>
#include <functional>
#include <string>

#include "pellora/platform/desktop/framework.hpp"

namespace pellora::desktop::testing {

// The document title of the page the window shows (pages report through it).
std::string page_title(Window& window);
std::string page_uri(Window& window);
// Whether the view is still loading a page (a refused navigation never counts).
bool page_loading(Window& window);
void load_uri(Window& window, const std::string& uri);
void load_html(Window& window, const std::string& html, const std::string& base_uri);
// Runs the script in the page, ignoring its result.
void run_script(Window& window, const std::string& script);
// The native title and size of the window.
std::string window_title(Window& window);
void window_size(Window& window, int& width, int& height);
void resize(Window& window, int width, int height);
// Asks the window to close, as its close button does.
void request_close(Window& window);
// Spins the main loop until `done` holds or the time is up; returns whether it held.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
// "sni" or "status-icon" for the last tray the app added, "" when none.
std::string tray_kind(App& app);

}  // namespace pellora::desktop::testing
