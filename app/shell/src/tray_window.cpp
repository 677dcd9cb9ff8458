/*
 * Builds the tray and handles its clicks, its menu and the main window's close button. Closing
 * only hides the window, so the same one can be shown again, and of these handlers only the "quit"
 * item ends the program. The ids in kTrayMenu must match the strings on_menu_event compares.
 */
#include <system_error>

#include "pellora/shell/shell.hpp"

namespace pellora::shell {

Result<void> setup_tray(desktop::App& app, const std::filesystem::path& build_time_folder) {
  std::vector<desktop::MenuItem> menu;
  for (const auto& entry : kTrayMenu) {
    menu.push_back(desktop::MenuItem{std::string(entry.id), std::string(entry.label), true, {}});
  }
  auto folder = app.resource_dir();
  if (!folder) return folder.error();

  std::filesystem::path icon = folder.value() / kTrayImage;
  std::error_code ec;
  // A file system error counts as a missing file. The fallback path is not checked here; if it is
  // missing too, loading the image fails and ends the setup.
  if (!std::filesystem::exists(icon, ec) || ec) icon = build_time_folder / kTrayImage;

  auto image = desktop::Image::from_path(icon);
  if (!image) return image.error();

  desktop::TrayBuilder tray;
  tray.icon = std::move(image.value());
  tray.tooltip = std::string(kTrayTooltip);
  tray.menu = std::move(menu);
  // The left click is kept for on_tray_event, which toggles the window.
  tray.menu_on_left_click = false;
  tray.icon_as_template = true;
  tray.on_event = &on_tray_event;
  return app.add_tray(std::move(tray));
}

void show_main_window(desktop::App& app) {
  desktop::Window* window = app.get_window(manifest::kMainWindowLabel);
  if (!window) return;
  // Each step runs even when the one before it failed.
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void on_tray_event(desktop::App& app, const desktop::TrayEvent& event) {
  // Only the release of the left button counts; acting on the press as well would toggle twice per
  // click.
  if (event.kind != desktop::TrayEvent::Kind::Click || event.button != desktop::MouseButton::Left ||
      event.button_state != desktop::ButtonState::Up) {
    return;
  }
  desktop::Window* window = app.get_window(manifest::kMainWindowLabel);
  if (!window) return;
  auto visible = window->is_visible();
  // If visibility cannot be read, the window is shown, not hidden.
  if (visible && visible.value()) {
    (void)window->hide();
  } else {
    show_main_window(app);
  }
}

void on_menu_event(desktop::App& app, const std::string& item_id) {
  if (item_id == "show") {
    show_main_window(app);
  } else if (item_id == "hide") {
    if (auto* window = app.get_window(manifest::kMainWindowLabel)) (void)window->hide();
  } else if (item_id == "toggle-autostart") {
    platform::Autostart* autostart = app.autostart();
    if (!autostart) return;
    auto enabled = autostart->is_enabled();
    // A failed query is treated as off, so the item then tries to enable autostart.
    if (enabled && enabled.value()) {
      (void)autostart->disable();
    } else {
      (void)autostart->enable();
    }
  } else if (item_id == "quit") {
    app.exit(0);
  }
}

void on_window_event(desktop::Window& window, desktop::WindowEvent& event) {
  if (event.kind() != desktop::WindowEvent::Kind::CloseRequested) return;
  // Without this the window would close, and show_main_window could find none to bring back.
  event.prevent_close();
  (void)window.hide();
}

}  // namespace pellora::shell
