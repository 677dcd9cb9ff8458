// The tray on the real layer, spoken to over a private session bus as a panel would.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "../desktop/gtk_test_support.hpp"
#include "../manifest/fixture_assets.hpp"
#include "pellora/shell/shell.hpp"
#include "watcher.hpp"

namespace pellora::shell {
namespace {

using namespace std::chrono_literals;
namespace probe = desktop::testing;

// Runs a blocking bus call off the main thread while the main loop keeps serving the tray.
template <class F>
auto off_main(F f) {
  // launch::async forces a real thread; a deferred task would never report ready to the loop
  // below. The 10 s wait exceeds the 5 s limit of one bus call, so a call that times out still
  // ends while the loop is being served.
  auto future = std::async(std::launch::async, f);
  probe::spin_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 10s);
  return future.get();
}

// Draws the tray's symbolic icon from `theme` at 32 px in `fg`: the body of the light (left edge,
// middle row) takes that colour; a lamp hole stays clear.
void expect_icon_drawn_in(GtkIconTheme* theme, const GdkRGBA& fg) {
  // The forced size makes the fixed pixel positions below valid whatever sizes the theme offers.
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, "pellora-light-tray-symbolic", 32,
                                                 GTK_ICON_LOOKUP_FORCE_SIZE);
  // ASSERT leaves only this helper, so the calling test goes on after a failure here.
  ASSERT_NE(info, nullptr);
  GdkPixbuf* drawn =
      gtk_icon_info_load_symbolic(info, &fg, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_object_unref(info);
  ASSERT_NE(drawn, nullptr);
  const guchar* px = gdk_pixbuf_get_pixels(drawn);
  const int stride = gdk_pixbuf_get_rowstride(drawn);
  // Pixels take four bytes, so this is row 16, column 10. Rows are stepped by stride, which may
  // include padding.
  const guchar* body = px + 16 * stride + 10 * 4;
  for (int c = 0; c < 3; ++c) {
    const double channel = c == 0 ? fg.red : c == 1 ? fg.green : fg.blue;
    // The tolerance allows for blending: 0.9 gives 229.5, so 190 and above passes, while 0.1 gives
    // 25.5, so up to 65 passes.
    EXPECT_NEAR(body[c], channel * 255, 40) << "channel " << c;
  }
  // Byte 3 is alpha: the body must be nearly opaque, and the hole at column 16 of the same row
  // nearly transparent.
  EXPECT_GT(body[3], 200);
  EXPECT_LT((px + 16 * stride + 16 * 4)[3], 60);
  g_object_unref(drawn);
}

// Returns a reference the caller must release, or null after recording a test failure. A floating
// params value is consumed by the call. It blocks, so use it through off_main: the tray answers
// from the main loop and could not reply to a blocked main thread.
GVariant* bus_call(GDBusConnection* bus, const std::string& name, const char* path,
                   const char* iface, const char* method, GVariant* params) {
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, name.c_str(), path, iface, method, params, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!r) {
    ADD_FAILURE() << method << ": " << (error ? error->message : "?");
    if (error) g_error_free(error);
  }
  return r;
}

class TrayDbusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manifest_ = manifest::build_manifest(::pellora::testing::fixture_assets());
    framework_ = desktop::make_gtk_framework();
    // These handlers are set before the app runs; the tray is added by each test from inside the
    // running app.
    framework_->on_menu_event(&on_menu_event);
    framework_->on_window_event(&on_window_event);
  }
  manifest::Manifest manifest_;
  std::unique_ptr<desktop::Framework> framework_;
};

TEST_F(TrayDbusTest, PanelSeesTooltipAndMenuAndDrivesTheWindow) {
  // Created before the tray, so there is a watcher to register with and the tray need not fall
  // back to a status icon.
  testing::Watcher watcher;
  int status = ::pellora::testing::run_real_app(*framework_, manifest_, [&](desktop::App& app) {
    ASSERT_TRUE(setup_tray(app, std::filesystem::path(PELLORA_SOURCE_DIR) / "app"));
    EXPECT_EQ(probe::tray_kind(app), "sni");
    // Registration is complete only once the loop has served the bus, and the item's name is
    // needed as the address of the calls below.
    ASSERT_TRUE(probe::spin_until([&] { return !watcher.item().empty(); }, 10s));
    const std::string item = watcher.item();
    GDBusConnection* bus = watcher.bus();

    auto tooltip = off_main([&] {
      GVariant* r = bus_call(bus, item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                             "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
      std::string title;
      if (r) {
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        const gchar* t = nullptr;
        // The four fields are icon name, pictures, title and text; null skips a field. The title
        // is borrowed from v, so it is copied before v is released.
        g_variant_get(v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &t, nullptr);
        title = t;
        g_variant_unref(v);
        g_variant_unref(r);
      }
      return title;
    });
    EXPECT_EQ(tooltip, "Pellora Light");

    // The template picture is offered as a symbolic icon, which takes the panel's colour.
    auto property = [&](const char* name) {
      return off_main([&] {
        GVariant* r = bus_call(bus, item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                               "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        std::string text;
        if (r) {
          GVariant* v = nullptr;
          g_variant_get(r, "(v)", &v);
          // A property of another type gives an empty string, which then fails the comparison.
          if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING))
            text = g_variant_get_string(v, nullptr);
          g_variant_unref(v);
          g_variant_unref(r);
        }
        return text;
      });
    };
    const std::string icon_name = property("IconName");
    const std::string theme_path = property("IconThemePath");
    EXPECT_EQ(icon_name, "pellora-light-tray-symbolic");
    GtkIconTheme* theme = gtk_icon_theme_new();
    // The icon is looked up through the path the item publishes, as a panel in another process
    // would have to do.
    gtk_icon_theme_append_search_path(theme, theme_path.c_str());
    expect_icon_drawn_in(theme, GdkRGBA{0.9, 0.1, 0.1, 1.0});
    g_object_unref(theme);

    auto labels = off_main([&] {
      std::vector<std::string> out;
      // Parent 0 is the root, depth -1 asks for all levels, and the empty list asks for every
      // property.
      GVariant* r = bus_call(bus, item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
      if (!r) return out;
      GVariant* layout = g_variant_get_child_value(r, 1);
      // The reply is a revision and a layout, and a layout node is id, properties, children: hence
      // index 1 above, 2 here and 1 for a child's properties.
      GVariant* children = g_variant_get_child_value(layout, 2);
      for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Children arrive wrapped in variants, so each is unwrapped first. Each getter returns its
        // own reference, released below.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        GVariant* props = g_variant_get_child_value(child, 1);
        const gchar* label = nullptr;
        // The label is borrowed from props and copied by push_back before props is released. An
        // entry without a label is left out.
        if (g_variant_lookup(props, "label", "&s", &label)) out.push_back(label);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
      }
      g_variant_unref(children);
      g_variant_unref(layout);
      g_variant_unref(r);
      return out;
    });
    EXPECT_EQ(labels,
              (std::vector<std::string>{"打开配置页", "隐藏窗口", "切换开机自启动", "退出"}));

    desktop::Window* window = app.get_window("main");
    ASSERT_TRUE(window->is_visible().value());
    // Activate is what a panel sends for a left click, so calling it twice must hide the window
    // and show it again.
    auto activate = [&] {
      off_main([&] {
        GVariant* r = bus_call(bus, item, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                               "Activate", g_variant_new("(ii)", 0, 0));
        if (r) g_variant_unref(r);
        return 0;
      });
    };
    activate();
    EXPECT_TRUE(probe::spin_until([&] { return !window->is_visible().value(); }, 5s));
    activate();
    EXPECT_TRUE(probe::spin_until([&] { return window->is_visible().value(); }, 5s));

    // The id is the entry's number in the menu, counted from 1 in the order checked above.
    auto click = [&](int id) {
      off_main([&] {
        GVariant* r =
            bus_call(bus, item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u));
        if (r) g_variant_unref(r);
        return 0;
      });
    };
    click(2);  // 隐藏窗口
    EXPECT_TRUE(probe::spin_until([&] { return !window->is_visible().value(); }, 5s));
    click(1);  // 打开配置页
    EXPECT_TRUE(probe::spin_until([&] { return window->is_visible().value(); }, 5s));
    // A right click (ContextMenu) leaves the window as it is.
    off_main([&] {
      GVariant* r = bus_call(bus, item, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                             "ContextMenu", g_variant_new("(ii)", 0, 0));
      if (r) g_variant_unref(r);
      return 0;
    });
    // No change is expected, so there is nothing to wait for; serving the loop for 200 ms gives a
    // wrong hide time to happen.
    probe::spin_until([] { return false; }, 200ms);
    EXPECT_TRUE(window->is_visible().value());
  });
  EXPECT_EQ(status, 0);
}

TEST_F(TrayDbusTest, AWatcherThatLooksAtTheItemBeforeAnsweringGetsItsAnswer) {
  ::pellora::testing::Watcher watcher(::pellora::testing::Watcher::Mode::QueryFirst);
  ::pellora::testing::run_real_app(*framework_, manifest_, [&](desktop::App& app) {
    ASSERT_TRUE(setup_tray(app, std::filesystem::path(PELLORA_SOURCE_DIR) / "app"));
    // The watcher reads the item before it answers the registration. If the app waited for that
    // answer without serving the item, each side would wait for the other.
    ASSERT_TRUE(probe::spin_until([&] { return !watcher.item().empty(); }, 10s));
    EXPECT_TRUE(watcher.queried());
    EXPECT_EQ(probe::tray_kind(app), "sni");
  });
}

TEST_F(TrayDbusTest, ARefusedRegistrationFallsBackToAStatusIcon) {
  ::pellora::testing::Watcher watcher(::pellora::testing::Watcher::Mode::Refuse);
  ::pellora::testing::run_real_app(*framework_, manifest_, [&](desktop::App& app) {
    ASSERT_TRUE(setup_tray(app, std::filesystem::path(PELLORA_SOURCE_DIR) / "app"));
    // The refusal arrives as a reply on the bus, so the fallback has to be awaited.
    EXPECT_TRUE(probe::spin_until([&] { return probe::tray_kind(app) == "status-icon"; }, 10s));
  });
}

// As at login, where the panel may start after the app, and when the panel restarts.
TEST_F(TrayDbusTest, TheItemRegistersWithAWatcherThatComesLateAndWithEachNewOne) {
  ::pellora::testing::run_real_app(*framework_, manifest_, [&](desktop::App& app) {
    ASSERT_TRUE(setup_tray(app, std::filesystem::path(PELLORA_SOURCE_DIR) / "app"));
    // With no watcher on the bus the status icon is there at once, without a wait.
    EXPECT_EQ(probe::tray_kind(app), "status-icon");
    for (int panel = 1; panel <= 2; ++panel) {
      SCOPED_TRACE(panel);
      ::pellora::testing::Watcher watcher;
      // The watcher lives for one pass of the loop, so the second pass is a restarted panel with
      // which the item must register anew.
      EXPECT_TRUE(probe::spin_until([&] { return !watcher.item().empty(); }, 10s));
      // The name can reach the watcher before the app has its reply, so the switch of kind gets a
      // wait of its own.
      EXPECT_TRUE(probe::spin_until([&] { return probe::tray_kind(app) == "sni"; }, 10s));
      // The panel goes away: until the next one comes the status icon stands in.
    }
    EXPECT_TRUE(probe::spin_until([&] { return probe::tray_kind(app) == "status-icon"; }, 10s));
  });
}

TEST_F(TrayDbusTest, WithoutAWatcherTheTrayFallsBackToAStatusIcon) {
  ::pellora::testing::run_real_app(*framework_, manifest_, [&](desktop::App& app) {
    ASSERT_TRUE(setup_tray(app, std::filesystem::path(PELLORA_SOURCE_DIR) / "app"));
    EXPECT_EQ(probe::tray_kind(app), "status-icon");

    // The status icon is drawn here, in the tray's foreground colour, and without loading an SVG
    // renderer into the app for the rest of its run.
    expect_icon_drawn_in(gtk_icon_theme_get_default(), GdkRGBA{0.1, 0.8, 0.2, 1.0});
    // Linux lists the files mapped into the process here. The check follows the drawing, since
    // that is when a renderer would be loaded.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) EXPECT_EQ(line.find("librsvg"), std::string::npos) << line;
  });
}

}  // namespace
}  // namespace pellora::shell
