/*
 * Shows a tray icon with a menu on Linux desktops, over D-Bus as a StatusNotifierItem where a
 * panel offers a watcher and as a GTK status icon otherwise. create_tray checks the picture, then
 * tries SniTray; if that cannot start, a StatusIconTray is returned instead. SniTray exports an
 * item object and a menu object, registers with the watcher, and holds a status icon inside itself
 * while no watcher is present or the watcher has refused. Panel calls arrive in static handlers
 * that get the tray as a raw pointer, and clicks and menu choices from either form end in the same
 * TrayCallbacks.
 */
#include "tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>

namespace pellora::desktop {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// Also handed out as the item's Menu property, which is how a panel that has found the item learns
// where the menu object is.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Introspection data that start() parses to export the item. Each property listed here has a
// branch in item_get that returns the same D-Bus type, so a new property needs both. Scroll has no
// branch in item_call: it is answered and otherwise ignored.
constexpr const char* kItemXml = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/><signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)XML";

// The menu half of the same contract. menu_call unpacks parameters and builds replies with
// GVariant format strings that must match these signatures: GetLayout's two out arguments, u and
// (ia{sv}av), come back as one tuple of both.
constexpr const char* kMenuXml = R"XML(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)XML";

// The theme's foreground colour: what a template icon is drawn in.
void theme_foreground(std::uint8_t& r, std::uint8_t& g, std::uint8_t& b) {
  // The window is never shown. It exists only to have a style context to ask, and goes as soon as
  // the colour is read.
  GtkWidget* probe = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GdkRGBA color{0, 0, 0, 1};
  gtk_style_context_get_color(gtk_widget_get_style_context(probe), GTK_STATE_FLAG_NORMAL, &color);
  gtk_widget_destroy(probe);
  // GdkRGBA channels run from 0 to 1 and the cast cuts off the fraction: 1.0 gives 255, 0.5 gives
  // 127.
  r = static_cast<std::uint8_t>(color.red * 255);
  g = static_cast<std::uint8_t>(color.green * 255);
  b = static_cast<std::uint8_t>(color.blue * 255);
}

// For a template the colour is fixed into the pixels at the time of the call. SniTray calls this
// once, in its constructor, so its pixmap keeps that colour even if the theme changes later.
Image tray_image(const TrayBuilder& builder) {
  if (!builder.icon_as_template) return builder.icon;
  std::uint8_t r, g, b;
  theme_foreground(r, g, b);
  return as_template(builder.icon, r, g, b);
}

// The stem of both icon files and also the name under which the panel and GTK look them up, so
// file and lookup must share this constant. The -symbolic ending marks an icon to be drawn in the
// foreground colour.
constexpr const char* kSymbolicName = "pellora-light-tray-symbolic";

// Writes one icon file whole under a temporary name and renames it, so a panel never reads half
// a file. One fixed folder: every start writes the same file again, so nothing piles up. Returns
// the folder, or "" when it cannot be written.
std::string write_icon_file(const char* folder_name, const std::string& file_name, const char* data,
                            std::size_t size) {
  // The callers pass different folder names because their files share one stem: the folder that
  // GTK is told to search then holds the PNG and not the SVG.
  std::string folder = std::string(g_get_user_runtime_dir()) + "/pellora-light/" + folder_name;
  // A folder that already exists counts as success; new ones are open to this user only.
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return "";
  std::string file = folder + "/" + file_name;
  // The length is passed explicitly because PNG data can contain zero bytes.
  if (!g_file_set_contents(file.c_str(), data, static_cast<gssize>(size), nullptr)) return "";
  return folder;
}

// The template picture as a symbolic icon for the panel: one rectangle per run of equal alpha in
// a row, no colour of its own. Panels draw symbolic icons in their own foreground colour, which
// is how the icon follows light and dark panels. Returns the folder that holds it, or "" when it
// cannot be written (the pixmap alone is then shown).
std::string write_symbolic_icon(const Image& image) {
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    std::to_string(image.width) + "\" height=\"" + std::to_string(image.height) +
                    "\" viewBox=\"0 0 " + std::to_string(image.width) + " " +
                    std::to_string(image.height) + "\">";
  for (int y = 0; y < image.height; ++y) {
    int x = 0;
    while (x < image.width) {
      // Indexes rgba without a bounds check, resting on the size test in create_tray. Alpha is the
      // fourth byte of a pixel: for width 16, y 1 and x 2 it sits at (16 + 2) * 4 + 3 = 75.
      const std::uint8_t a = image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4 + 3];
      int end = x + 1;
      while (end < image.width &&
             image.rgba[(static_cast<std::size_t>(y) * image.width + end) * 4 + 3] == a) {
        ++end;
      }
      // Fully transparent runs write nothing. A row with alphas 0, 0, 255, 255, 128 gives two
      // rectangles: x 2 with width 2, then x 4 with width 1.
      if (a) {
        char opacity[16];
        std::snprintf(opacity, sizeof opacity, "%.3f", a / 255.0);
        svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
               std::to_string(end - x) + "\" height=\"1\" fill-opacity=\"" + opacity + "\"/>";
      }
      // end is at least x + 1, so the loop moves on even when each run is a single pixel.
      x = end;
    }
  }
  svg += "</svg>\n";
  return write_icon_file("icons", std::string(kSymbolicName) + ".svg", svg.data(), svg.size());
}

// The same for the status icon, which this process draws itself: GTK's own symbolic PNG form
// (colour channels all zero: the whole picture in the foreground colour), so that drawing it
// needs no SVG renderer in the app, which would stay loaded for the rest of the day.
std::string write_symbolic_png(const Image& image) {
  // All bytes start at zero and only alpha is copied over: the pixel 200, 40, 10, 128 becomes 0,
  // 0, 0, 128.
  std::vector<std::uint8_t> rgba(image.rgba.size(), 0);
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = image.rgba[i];
  // The pixbuf points into rgba without copying it, and the null destroy function leaves the
  // memory to the vector. The vector therefore has to outlive the pixbuf, which is released as
  // soon as the PNG is encoded.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                               image.width * 4, nullptr, nullptr);
  gchar* png = nullptr;
  gsize size = 0;
  const bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!encoded) return "";
  std::string folder =
      write_icon_file("status-icon", std::string(kSymbolicName) + ".symbolic.png", png, size);
  g_free(png);
  return folder;
}

GdkPixbuf* to_pixbuf(const Image& image) {
  // g_bytes_new copies the pixels and the pixbuf keeps its own reference to that copy, so the
  // result does not depend on the Image, which may be a temporary. The caller owns the returned
  // pixbuf.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// Declared ahead because SniTray builds its fallback with it, while StatusIconTray is defined only
// after SniTray.
std::unique_ptr<Tray> make_status_icon(const TrayBuilder& builder, TrayCallbacks callbacks);

// Owns the bus reference passed to it. Its address is given to GDBus and GTK as user data, so the
// object must not move, and the destructor has to undo each registration. The constructor only
// prepares state and icon files; nothing is exported on the bus until start().
class SniTray : public Tray {
 public:
  SniTray(GDBusConnection* bus, const TrayBuilder& builder, TrayCallbacks callbacks)
      : builder_(builder),
        bus_(bus),
        icon_(tray_image(builder)),
        symbolic_folder_(builder.icon_as_template ? write_symbolic_icon(builder.icon) : ""),
        tooltip_(builder.tooltip),
        menu_(builder.menu),
        menu_on_left_click_(builder.menu_on_left_click),
        callbacks_(std::move(callbacks)) {
    // The process id keeps names apart between processes and the counter between trays in one
    // process: process 4321 gets a name ending in -4321-1, then one ending in -4321-2.
    static std::atomic<int> counter{0};
    name_ =
        "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  }

  // The watch goes first, so that no watcher change can start a registration or build a fallback
  // during teardown. Ids and pointers that are still zero belong to steps start() did not reach,
  // which is why this also cleans up after a failed start.
  ~SniTray() override {
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    // A registration call may still be in flight, and its callback then runs after this object is
    // gone. The cancelled error is how registered() knows that it must not touch the pointer it
    // was given.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (item_id_) g_dbus_connection_unregister_object(bus_, item_id_);
    if (menu_id_) g_dbus_connection_unregister_object(bus_, menu_id_);
    if (item_info_) g_dbus_node_info_unref(item_info_);
    if (menu_info_) g_dbus_node_info_unref(menu_info_);
    if (popup_) gtk_widget_destroy(popup_);
    // Replies already queued (the answer to the menu's 退出, say) still reach the panel.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  // Reports the form in use right now, so the answer can change between "sni" and "status-icon" as
  // watchers come and go.
  const char* kind() const override { return fallback_ ? fallback_->kind() : "sni"; }

  // Both objects are exported before the name is requested and before the watcher hears of the
  // item, so a panel that reacts at once finds them. An early return leaves the undoing to the
  // destructor. The synchronous bus calls block the caller, for at most 2000 ms each.
  Result<void> start() {
    GError* error = nullptr;
    item_info_ = g_dbus_node_info_new_for_xml(kItemXml, &error);
    // Parsed only if the first one succeeded, since a GError that is already set must not be
    // passed on to another call.
    if (item_info_) menu_info_ = g_dbus_node_info_new_for_xml(kMenuXml, &error);
    if (!item_info_ || !menu_info_) return fail(error);

    static const GDBusInterfaceVTable item_vtable = {
        &SniTray::item_call, &SniTray::item_get, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable = {
        &SniTray::menu_call, &SniTray::menu_get, nullptr, {}};
    // Each XML block declares a single interface, so interfaces[0] is the whole of it.
    item_id_ = g_dbus_connection_register_object(bus_, kItemPath, item_info_->interfaces[0],
                                                 &item_vtable, this, nullptr, &error);
    if (!item_id_) return fail(error);
    menu_id_ = g_dbus_connection_register_object(bus_, kMenuPath, menu_info_->interfaces[0],
                                                 &menu_vtable, this, nullptr, &error);
    if (!menu_id_) return fail(error);

    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (!reply) return fail(error);
    g_variant_unref(reply);

    // The watcher is the panel's: at login it may come after the app, and it goes and comes back
    // when the panel restarts. The item registers with each watcher that appears.
    watcher_owner_ = watcher_owner(bus_);
    // Without a watcher the fallback shows an icon at once instead of leaving the user with none
    // until a panel turns up.
    if (watcher_owner_.empty()) {
      fallback_ = make_status_icon(builder_, callbacks_);
    } else {
      register_item();
    }
    // A new watch also reports the state it finds. If that is the owner found above,
    // watcher_appeared sees the same name and does not register twice; if there is none,
    // watcher_vanished finds the fallback already in place.
    watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &SniTray::watcher_appeared,
                                               &SniTray::watcher_vanished, this, nullptr);
    return {};
  }

 private:
  // GetNameOwner answers with an error when nobody owns the name, so a failed call and a missing
  // watcher both come back as "". The owner string is borrowed from the reply and has to be copied
  // before the unref.
  static std::string watcher_owner(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return "";
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string out = owner;
    g_variant_unref(reply);
    return out;
  }

  // Asked without waiting: a watcher may look at the item before it answers. Should it refuse,
  // the tray becomes a status icon.
  void register_item() {
    // Only the bus name is sent, so the watcher has to look for the item under the conventional
    // path, kItemPath.
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", name_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancellable_,
                           &SniTray::registered, this);
  }

  // The owner is a unique bus name, so a restarted panel arrives with a different one and gets a
  // new registration. Any fallback stays up until registered() sees the watcher accept, which
  // avoids a gap without an icon.
  static void watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner,
                               gpointer self_ptr) {
    auto* self = static_cast<SniTray*>(self_ptr);
    if (self->watcher_owner_ == owner) return;  // the one registered with at start
    self->watcher_owner_ = owner;
    self->register_item();
  }

  // Clearing the owner makes the next watcher count as new. The objects and the bus name stay
  // exported meanwhile, so registering again is all it takes to return.
  static void watcher_vanished(GDBusConnection*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<SniTray*>(self_ptr);
    self->watcher_owner_.clear();
    if (!self->fallback_) self->fallback_ = make_status_icon(self->builder_, self->callbacks_);
  }

  // Acceptance drops the status icon, so that the tray is not shown twice. A refusal, or no answer
  // within 5000 ms, puts one up unless it is already there.
  static void registered(GObject* source, GAsyncResult* result, gpointer self_ptr) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
      g_variant_unref(reply);
      static_cast<SniTray*>(self_ptr)->fallback_.reset();
      return;
    }
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (cancelled) return;  // the tray is gone
    auto* self = static_cast<SniTray*>(self_ptr);
    if (!self->fallback_) self->fallback_ = make_status_icon(self->builder_, self->callbacks_);
  }

  // Takes ownership of error and frees it. The text lives inside the GError and is copied out
  // first; a null error gives the general message.
  static Result<void> fail(GError* error) {
    std::string message = error ? error->message : "tray registration failed";
    if (error) g_error_free(error);
    return make_error(message);
  }

  GVariant* pixmaps() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    // ARGB32 in network byte order.
    std::vector<std::uint8_t> argb(icon_.rgba.size());
    // The pixel 10, 20, 30, 255 becomes 255, 10, 20, 30. Because single bytes are moved, not
    // 32-bit words, the order is the same on little-endian and big-endian machines.
    for (std::size_t i = 0; i + 3 < icon_.rgba.size(); i += 4) {
      argb[i] = icon_.rgba[i + 3];
      argb[i + 1] = icon_.rgba[i];
      argb[i + 2] = icon_.rgba[i + 1];
      argb[i + 3] = icon_.rgba[i + 2];
    }
    // This copies the bytes, so argb may go out of scope afterwards. The @ in the next format
    // string takes the finished array as it is.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", icon_.width, icon_.height, bytes);
    return g_variant_builder_end(&list);
  }

  // GDBus takes over the returned value. A null return has to come with error set, as at the end
  // for an unknown name.
  static GVariant* item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* property, GError** error, gpointer self_ptr) {
    auto* self = static_cast<SniTray*>(self_ptr);
    std::string p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("pellora-light");
    if (p == "Title") return g_variant_new_string(self->tooltip_.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // The folder is empty when the picture is not a template or its file could not be written.
    // IconName is then empty too, and the panel is left with IconPixmap.
    const bool symbolic = !self->symbolic_folder_.empty();
    if (p == "IconName") return g_variant_new_string(symbolic ? kSymbolicName : "");
    if (p == "IconThemePath") return g_variant_new_string(self->symbolic_folder_.c_str());
    if (p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (p == "IconPixmap") return self->pixmaps();
    // With no child to take a type from, an empty array needs its element type spelled out.
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") {
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    }
    if (p == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "",
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           self->tooltip_.c_str(), "");
    }
    // Hints to the panel that a click should open the menu. item_call covers panels that send
    // Activate all the same.
    if (p == "ItemIsMenu") return g_variant_new_boolean(self->menu_on_left_click_);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // The bus reports a click as one finished act, with no press and release, so both halves are
  // made up here for listeners that wait for either.
  void click(MouseButton button) {
    callbacks_.on_event(TrayEvent{TrayEvent::Kind::Click, button, ButtonState::Down});
    callbacks_.on_event(TrayEvent{TrayEvent::Kind::Click, button, ButtonState::Up});
  }

  // Serves panels that ask the app to show the menu instead of drawing it from the exported menu
  // object. It is built at first use and then kept, which works because menu_ does not change
  // after construction.
  void popup_menu() {
    if (!popup_) {
      popup_ = gtk_menu_new();
      for (const auto& item : menu_) {
        GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
        gtk_widget_set_sensitive(w, item.enabled);
        // The widget gets its own copy of the id, which GLib frees together with the widget.
        g_object_set_data_full(G_OBJECT(w), "pellora-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(
            w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self_ptr) {
              static_cast<SniTray*>(self_ptr)->callbacks_.on_menu(
                  static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "pellora-id")));
            }),
            this);
        gtk_menu_shell_append(GTK_MENU_SHELL(popup_), w);
      }
      gtk_widget_show_all(popup_);
    }
    gtk_menu_popup_at_pointer(GTK_MENU(popup_), nullptr);
  }

  static void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                        gpointer self_ptr) {
    auto* self = static_cast<SniTray*>(self_ptr);
    std::string m = method;
    // Answered before acting, so the panel's call is not held up by the menu or by a callback. The
    // item's methods have no out arguments, hence the null value.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (m == "Activate") {
      if (self->menu_on_left_click_) self->popup_menu();
      self->click(MouseButton::Left);
    } else if (m == "SecondaryActivate") {
      self->click(MouseButton::Middle);
    } else if (m == "ContextMenu") {
      self->click(MouseButton::Right);
      self->popup_menu();
    }
  }

  // Item ids on the bus are 1..n in menu order; 0 is the root.
  GVariant* item_properties(int id) const {
    // The id must have passed valid_id, as the index is not checked here: id 1 is menu_[0]. The
    // result is a floating variant that the container it is put into takes over; GetProperty,
    // which puts it into none, has to release it itself.
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
      const auto& item = menu_[static_cast<std::size_t>(id - 1)];
      g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("standard"));
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.label.c_str()));
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
      g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
  }

  // The root counts as well, so n entries make n + 1 valid ids: with three entries, 0 to 3 pass
  // and 4 does not.
  bool valid_id(int id) const { return id >= 0 && id <= static_cast<int>(menu_.size()); }

  // Only the root has children, so the recursion ends one level down. Any depth other than 0,
  // negative ones included, lists them: with two entries, layout(0, -1) holds 1 and 2, layout(0,
  // 0) holds none, and layout(2, -1) is entry 2 alone.
  GVariant* layout(int id, int depth) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (int i = 1; i <= static_cast<int>(menu_.size()); ++i) {
        g_variant_builder_add(&children, "v", layout(i, depth - 1));
      }
    }
    return g_variant_new("(i@a{sv}av)", id, item_properties(id), &children);
  }

  // Each path answers the invocation exactly once, since answering gives it up. Where a callback
  // follows, the reply goes first: a menu action may end the app, and the destructor's flush can
  // deliver only what is already queued.
  static void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer self_ptr) {
    auto* self = static_cast<SniTray*>(self_ptr);
    std::string m = method;
    if (m == "GetLayout") {
      gint32 parent = 0, depth = -1;
      // The null skips the requested property names; the reply carries the full set whatever was
      // asked for.
      g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
      if (!self->valid_id(parent)) {
        return g_dbus_method_invocation_return_error(
            invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d", parent);
      }
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(u@(ia{sv}av))", self->revision_, self->layout(parent, depth)));
    } else if (m == "GetGroupProperties") {
      GVariant* ids = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, nullptr);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      gsize n = 0;
      const gint32* list =
          static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
      for (gsize i = 0; i < n; ++i) {
        // Ids that match nothing are left out instead of failing the whole call. The check also
        // guards the menu_ index in item_properties.
        if (self->valid_id(list[i])) {
          g_variant_builder_add(&out, "(i@a{sv})", list[i], self->item_properties(list[i]));
        }
      }
      g_variant_unref(ids);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      GVariant* props = self->valid_id(id) ? self->item_properties(id) : nullptr;
      GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
      // The lookup returned a reference of its own, so the dictionary can go before value is used.
      // It is still floating at this point, and sinking it first turns that into a reference that
      // can be dropped.
      if (props) g_variant_unref(g_variant_ref_sink(props));
      if (!value) {
        return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                     G_DBUS_ERROR_INVALID_ARGS, "no property");
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      // Copied because event points into the parameters, which belong to the invocation that the
      // next call gives up.
      std::string ev = event;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (ev == "clicked" && id >= 1 && id <= static_cast<int>(self->menu_.size())) {
        const auto& item = self->menu_[static_cast<std::size_t>(id - 1)];
        if (item.enabled) self->callbacks_.on_menu(item.id);
      }
    } else if (m == "EventGroup") {
      GVariantIter* iter = nullptr;
      g_variant_get(params, "(a(isvu))", &iter);
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* data = nullptr;
      guint32 ts = 0;
      // Clicks are gathered here and carried out after the reply. With three entries, clicks on 2
      // and 7 lead to one on_menu call, for entry 2, and 7 goes back in idErrors.
      std::vector<std::string> clicked;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      while (g_variant_iter_next(iter, "(i&svu)", &id, &event, &data, &ts)) {
        if (id >= 1 && id <= static_cast<int>(self->menu_.size())) {
          if (std::string(event) == "clicked") clicked.push_back(self->menu_[id - 1].id);
        } else {
          g_variant_builder_add(&errors, "i", id);
        }
        // The v in the format hands out a new reference for each event, unlike &s, which only
        // borrows its string.
        g_variant_unref(data);
      }
      g_variant_iter_free(iter);
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      for (const auto& item : clicked) self->callbacks_.on_menu(item);
    } else if (m == "AboutToShow") {
      // FALSE tells the panel that the layout it has is still good, as the menu is fixed for the
      // tray's lifetime.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                        g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "no method %s", method);
    }
  }

  static GVariant* menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* property, GError** error, gpointer) {
    std::string p = property;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // Kept whole so that a fallback can be built at any later moment, long after create_tray has
  // returned.
  TrayBuilder builder_;
  // A reference owned by this object from construction on; the destructor gives it up last because
  // the earlier steps still need the connection.
  GDBusConnection* bus_;
  GCancellable* cancellable_ = g_cancellable_new();
  std::unique_ptr<Tray> fallback_;  // while no watcher has the item
  std::string watcher_owner_;       // the watcher's unique bus name, empty while there is none
  guint watch_id_ = 0;
  Image icon_;
  std::string symbolic_folder_;
  std::string tooltip_;
  std::vector<MenuItem> menu_;
  bool menu_on_left_click_;
  TrayCallbacks callbacks_;
  std::string name_;
  // Zero means not registered, and the destructor skips it then. The same holds for menu_id_ and
  // watch_id_.
  guint item_id_ = 0;
  guint menu_id_ = 0;
  GDBusNodeInfo* item_info_ = nullptr;
  GDBusNodeInfo* menu_info_ = nullptr;
  // Stays at 1 because the menu does not change; code that lets menu_ change would have to raise
  // it and emit LayoutUpdated for panels to read the layout again.
  guint32 revision_ = 1;
  GtkWidget* popup_ = nullptr;
};

// GTK 3 marks GtkStatusIcon as deprecated, so the warnings are silenced for this class alone.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

// For desktops without a StatusNotifierWatcher (the XEmbed system tray).
class StatusIconTray : public Tray {
 public:
  StatusIconTray(const TrayBuilder& builder, TrayCallbacks callbacks)
      : menu_items_(builder.menu),
        menu_on_left_click_(builder.menu_on_left_click),
        callbacks_(std::move(callbacks)) {
    std::string symbolic = builder.icon_as_template ? write_symbolic_png(builder.icon) : "";
    if (!symbolic.empty()) {
      // Lets GTK find the PNG by name in this process. GTK then colours it itself, while the
      // pixbuf branch below has the theme colour fixed into its pixels.
      gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), symbolic.c_str());
      icon_ = gtk_status_icon_new_from_icon_name(kSymbolicName);
    } else {
      GdkPixbuf* pixbuf = to_pixbuf(tray_image(builder));
      icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
      // The status icon holds its own reference to the pixbuf, so this one can go.
      g_object_unref(pixbuf);
    }
    gtk_status_icon_set_tooltip_text(icon_, builder.tooltip.c_str());
    gtk_status_icon_set_visible(icon_, TRUE);

    menu_ = gtk_menu_new();
    // gtk_menu_new returns a floating reference. Sinking it makes the menu ours, which is why the
    // destructor both destroys and unrefs it.
    g_object_ref_sink(menu_);
    for (const auto& item : menu_items_) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      g_object_set_data_full(G_OBJECT(w), "pellora-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(on_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    }
    gtk_widget_show_all(menu_);

    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup), this);
  }
  ~StatusIconTray() override {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    g_object_unref(icon_);
  }
  const char* kind() const override { return "status-icon"; }

 private:
  static void on_item(GtkMenuItem* item, gpointer self) {
    static_cast<StatusIconTray*>(self)->callbacks_.on_menu(
        static_cast<const char*>(g_object_get_data(G_OBJECT(item), "pellora-id")));
  }
  // Serves press and release alike. GDK sends a double click as press, release, press, double
  // press, release, so the listener hears Click Down, Click Up, Click Down, DoubleClick Down,
  // Click Up.
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self_ptr) {
    auto* self = static_cast<StatusIconTray*>(self_ptr);
    TrayEvent e;
    e.kind =
        event->type == GDK_2BUTTON_PRESS ? TrayEvent::Kind::DoubleClick : TrayEvent::Kind::Click;
    // Any button other than 1 and 3 is reported as Middle, extra mouse buttons included.
    e.button = event->button == 1   ? MouseButton::Left
               : event->button == 3 ? MouseButton::Right
                                    : MouseButton::Middle;
    e.button_state = event->type == GDK_BUTTON_RELEASE ? ButtonState::Up : ButtonState::Down;
    // GDK has already sent an ordinary press for the third click, so this additional event is
    // dropped instead of being counted twice.
    if (event->type == GDK_3BUTTON_PRESS) return FALSE;
    self->callbacks_.on_event(e);
    // Opens on release, after the listener has been told of it, so the click events are complete
    // before the menu shows.
    if (e.button == MouseButton::Left && e.button_state == ButtonState::Up &&
        self->menu_on_left_click_) {
      gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), reinterpret_cast<GdkEvent*>(event));
    }
    // FALSE lets GTK go on handling the event, so that popup-menu can still follow from it.
    return FALSE;
  }
  static void on_popup(GtkStatusIcon*, guint, guint, gpointer self_ptr) {
    auto* self = static_cast<StatusIconTray*>(self_ptr);
    gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), nullptr);
  }

  std::vector<MenuItem> menu_items_;
  bool menu_on_left_click_;
  TrayCallbacks callbacks_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

G_GNUC_END_IGNORE_DEPRECATIONS

std::unique_ptr<Tray> make_status_icon(const TrayBuilder& builder, TrayCallbacks callbacks) {
  return std::make_unique<StatusIconTray>(builder, std::move(callbacks));
}

}  // namespace

Result<std::unique_ptr<Tray>> create_tray(const TrayBuilder& builder, TrayCallbacks callbacks) {
  // The loops and pixbuf calls above index by width and height without checking, so this test is
  // what keeps them in bounds. A 22 by 22 picture must have exactly 1936 bytes. The cast comes
  // first so that the product is computed in size_t, not int.
  if (builder.icon.width <= 0 || builder.icon.height <= 0 ||
      builder.icon.rgba.size() !=
          static_cast<std::size_t>(builder.icon.width) * builder.icon.height * 4) {
    return make_error("tray icon has no picture");
  }
  // Without a session bus no watcher can ever come: the XEmbed status icon alone.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    // The tray takes over the bus reference. callbacks is copied here and not moved, because the
    // status icon below still needs it if start() fails.
    auto tray = std::make_unique<SniTray>(bus, builder, callbacks);
    auto started = tray->start();
    // On failure the half-started tray is destroyed at the end of this block, before the status
    // icon is made, so the two do not exist side by side. The error text is dropped with it.
    if (started) return std::unique_ptr<Tray>(std::move(tray));
  }
  return std::unique_ptr<Tray>(std::make_unique<StatusIconTray>(builder, std::move(callbacks)));
}

}  // namespace pellora::desktop
