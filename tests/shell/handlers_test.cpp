// The tray click, tray menu and window-close handlers.

#include <gtest/gtest.h>

#include "fake_framework.hpp"
#include "pellora/shell/shell.hpp"

namespace pellora::shell {
namespace {

using desktop::ButtonState;
using desktop::MouseButton;
using desktop::TrayEvent;
using testing::FakeFramework;

// Feeds the shell's tray, menu and window handlers events by hand, with a fake framework standing
// in for the desktop. SetUp wires the real handler functions into fw_, and the tests fire events
// through it, then read the fake window's flags, the autostart counters, the exit code or fw_.log.
// The log lists operations in call order, so tests clear it before a step whose entries they
// compare exactly.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fw_.register_autostart(autostart_);
    fw_.window = std::make_unique<testing::FakeWindow>(fw_.log);
    desktop::TrayBuilder tray;
    tray.on_event = &on_tray_event;
    fw_.tray = tray;
    fw_.menu_event = &on_menu_event;
    fw_.window_event = &on_window_event;
    // Tests compare the whole log, so nothing written while wiring up may remain in it.
    fw_.log.clear();
  }
  FakeFramework fw_;
  std::shared_ptr<testing::FakeAutostart> autostart_ = std::make_shared<testing::FakeAutostart>();
};

TEST_F(HandlersTest, LeftReleaseTogglesTheWindow) {
  // The fake window starts visible, so the first release hides it and the second takes the
  // three-step show path.
  fw_.left_click();
  EXPECT_FALSE(fw_.window->visible);
  EXPECT_EQ(fw_.log, std::vector<std::string>{"window.hide"});
  fw_.log.clear();
  fw_.left_click();
  EXPECT_TRUE(fw_.window->visible);
  EXPECT_EQ(fw_.log,
            (std::vector<std::string>{"window.show", "window.unminimize", "window.focus"}));
}

TEST_F(HandlersTest, LeftReleaseRestoresAMinimizedWindow) {
  fw_.window->minimized = true;
  fw_.left_click();
  EXPECT_TRUE(fw_.window->visible);
  EXPECT_FALSE(fw_.window->minimized);
  EXPECT_TRUE(fw_.window->focused);
}

TEST_F(HandlersTest, LeftReleaseShowsWhenVisibilityCannotBeAsked) {
  // An error from the visibility query counts as hidden: the click shows the window.
  fw_.window->fail_is_visible = true;
  fw_.left_click();
  EXPECT_EQ(fw_.log,
            (std::vector<std::string>{"window.show", "window.unminimize", "window.focus"}));
}

TEST_F(HandlersTest, OtherTrayEventsLeaveTheWindowAlone) {
  const struct {
    TrayEvent::Kind kind;
    MouseButton button;
    ButtonState state;
  } cases[] = {
      {TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Down},
      {TrayEvent::Kind::Click, MouseButton::Right, ButtonState::Down},
      {TrayEvent::Kind::Click, MouseButton::Right, ButtonState::Up},
      {TrayEvent::Kind::Click, MouseButton::Middle, ButtonState::Up},
      {TrayEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up},
      {TrayEvent::Kind::Enter, MouseButton::Left, ButtonState::Up},
      {TrayEvent::Kind::Move, MouseButton::Left, ButtonState::Up},
      {TrayEvent::Kind::Leave, MouseButton::Left, ButtonState::Up},
  };
  // A left press must do nothing here, or a press and its release would toggle twice and cancel
  // out.
  for (const auto& c : cases) fw_.tray_event(c.kind, c.button, c.state);
  EXPECT_TRUE(fw_.log.empty());
  EXPECT_TRUE(fw_.window->visible);
}

TEST_F(HandlersTest, CloseRequestIsPreventedAndHides) {
  EXPECT_TRUE(fw_.close_request());
  EXPECT_FALSE(fw_.window->visible);
  // A failing hide still prevents the close.
  fw_.window->fail_ops = true;
  EXPECT_TRUE(fw_.close_request());
  // Only a close request may act on the window; another event kind passes through without a log
  // entry.
  desktop::WindowEvent focus(desktop::WindowEvent::Kind::Focused);
  fw_.log.clear();
  fw_.window_event(*fw_.window, focus);
  EXPECT_TRUE(fw_.log.empty());
}

TEST_F(HandlersTest, MenuItems) {
  fw_.menu_event(fw_, "hide");
  // Hiding twice checks that the item hides and does not toggle.
  fw_.menu_event(fw_, "hide");
  EXPECT_FALSE(fw_.window->visible);
  fw_.window->minimized = true;
  fw_.menu_event(fw_, "show");
  EXPECT_TRUE(fw_.window->visible);
  EXPECT_FALSE(fw_.window->minimized);
  EXPECT_TRUE(fw_.window->focused);
  fw_.log.clear();
  fw_.menu_event(fw_, "something-else");
  EXPECT_TRUE(fw_.log.empty());
  fw_.menu_event(fw_, "quit");
  EXPECT_EQ(fw_.exit_code, 0);
}

TEST_F(HandlersTest, ShowTriesEveryStepWhenEachFails) {
  // Failed operations are still logged, so the full list proves that a failing show does not stop
  // unminimize and focus.
  fw_.window->fail_ops = true;
  fw_.menu_event(fw_, "show");
  EXPECT_EQ(fw_.log,
            (std::vector<std::string>{"window.show", "window.unminimize", "window.focus"}));
}

TEST_F(HandlersTest, ToggleAutostartFlipsAndTwiceRestores) {
  fw_.menu_event(fw_, "toggle-autostart");
  EXPECT_TRUE(autostart_->enabled);
  fw_.menu_event(fw_, "toggle-autostart");
  EXPECT_FALSE(autostart_->enabled);
  EXPECT_EQ(autostart_->enables, 1);
  EXPECT_EQ(autostart_->disables, 1);
  // A failed query is taken as "not enabled": although the flag is true, the toggle enables again,
  // taking enables from 1 to 2.
  autostart_->enabled = true;
  autostart_->fail_query = true;
  fw_.menu_event(fw_, "toggle-autostart");
  EXPECT_EQ(autostart_->enables, 2);
}

TEST_F(HandlersTest, NothingHappensWithoutTheWindow) {
  fw_.window_gone = true;
  fw_.left_click();
  fw_.menu_event(fw_, "show");
  fw_.menu_event(fw_, "hide");
  EXPECT_TRUE(fw_.log.empty());
}

}  // namespace
}  // namespace pellora::shell
