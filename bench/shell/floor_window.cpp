// A floor for the start-up benchmark: the app's window without the app. One GTK 3 window with
// one WebKitGTK view, hosted as the app hosts its page, showing either a blank page or the app's
// own built page from the same asset table, with no command bridge (so the page runs as its
// browser preview). Closing its window only hides it.
//   floor_window blank|page [levers]
// levers: "app" (what the app keeps, the default), "none" (WebKit's defaults), or a comma list of
// cache,pagecache,gl,pressure,malloc.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "pellora/manifest/app_assets.hpp"
#include "pellora/platform/desktop/serving.hpp"
#include "pellora/platform/desktop/web_setup.hpp"

namespace {

bool parse_levers(const std::string& text, pellora::desktop::WebTuning& t) {
  if (text == "app") {
    t = pellora::desktop::app_web_tuning();
    return true;
  }
  t = {};
  if (text == "none") return true;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(',', start);
    std::string lever = text.substr(start, end == std::string::npos ? end : end - start);
    if (lever == "cache") {
      t.document_viewer_cache = true;
    } else if (lever == "pagecache") {
      t.no_page_cache = true;
    } else if (lever == "gl") {
      t.no_gl_without_gpu = true;
    } else if (lever == "pressure") {
      t.memory_pressure = true;
    } else if (lever == "malloc") {
      t.fixed_mmap_threshold = true;
    } else {
      return false;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  pellora::desktop::WebTuning tuning;
  if ((what != "blank" && what != "page") || !parse_levers(argc > 2 ? argv[2] : "app", tuning)) {
    std::fprintf(stderr,
                 "usage: floor_window blank|page [app|none|cache,pagecache,gl,pressure,malloc]\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const pellora::manifest::AssetTable& assets = pellora::manifest::app_asset_table();
  WebKitWebContext* context = pellora::desktop::new_app_web_context(tuning, &assets);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Pellora Light");
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 760);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // Closing hides the window and the program runs on, as the app's window closes to its tray.
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  pellora::desktop::tune_web_view(view, tuning);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  if (what == "page") {
    webkit_web_view_load_uri(view,
                             (std::string(pellora::desktop::kAppOrigin) + "/index.html").c_str());
  } else {
    webkit_web_view_load_uri(view, "about:blank");
  }
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  g_object_unref(context);
  return 0;
}
