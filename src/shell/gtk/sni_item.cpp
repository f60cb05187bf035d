/*
 * Publishes the program's StatusNotifierItem on a session-bus connection of its own and keeps
 * track of whether a watcher with a host has taken it. `start` sets things up in order: it checks
 * for a bus, writes the picture into a per-process icon folder, connects, registers the item
 * object, publishes the DbusMenu, claims the item's bus name, and asks the watcher once,
 * synchronously, to take the item. After that, the watcher's name watch and its host signals run
 * `register_later`, whose two asynchronous calls end in `set_registered`; that reports only
 * changes to the registration handler. Hosts read the item's properties from `picture_`,
 * `icon_name_` and `tooltip_`, and the setters emit NewIcon or NewToolTip so hosts read them
 * again. The destructor cancels pending calls and removes subscriptions before it closes the
 * connection.
 */
#include "shell/gtk/sni_item.h"

#include <fmt/format.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "shell/gtk/glib_error.h"

namespace brindlemoor::shell::gtk {

namespace {

// `menu_path` is both where the DbusMenu is published and what the Menu property answers.
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* watcher_interface = "org.kde.StatusNotifierWatcher";
constexpr const char* item_id = "brindlemoor";
constexpr const char* item_title = "Brindlemoor";
// How long the start waits for the watcher's answers before it takes the other tray.
constexpr int start_timeout_ms = 1000;

// GDBus checks incoming calls against this interface, so `on_call` can read "(ii)" from Activate
// and ContextMenu; every property is read-only, so the vtable has no setter.
constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="Activate"><arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/></method>
    <method name="ContextMenu"><arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/></method>
    <method name="Scroll"><arg type="i" name="delta" direction="in"/><arg type="s" name="orientation" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s" name="status"/></signal>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
  </interface>
</node>)xml";

// Only a bus the session names: GIO would otherwise try to launch one of its own for the display.
bool session_bus_named() {
  // Any non-empty address counts as named; it is not checked here.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code error;
  // Otherwise only the usual socket at $XDG_RUNTIME_DIR/bus counts; the error_code keeps
  // `is_socket` from throwing when the folder is missing, which gives false.
  return runtime && *runtime && std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", error);
}

// A cancellation comes only after the destructor has cancelled `cancellable_`, so callbacks that
// see it must return before they touch the item.
bool cancelled(const OwnedError& error) {
  return error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// The answer to Properties.Get of IsStatusNotifierHostRegistered.
bool host_registered(const OwnedVariant& reply) {
  // A null reply (no watcher, a timeout, an error) counts as no host.
  if (!reply) return false;
  GVariant* value = nullptr;
  // Unwraps the "(v)" reply; `owned` frees the inner value, and anything but a boolean true gives
  // false.
  g_variant_get(reply.get(), "(v)", &value);
  const OwnedVariant owned(value);
  return value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
}

// A new floating variant, meant to be consumed by the call it is passed to.
GVariant* host_registered_query() {
  return g_variant_new("(ss)", watcher_interface, "IsStatusNotifierHostRegistered");
}

GVariant* empty_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

}  // namespace

// The cancellable exists from construction, so the destructor can cancel it even when `start`
// never ran or failed partway.
SniItem::SniItem(SniHandlers handlers)
    : handlers_(std::move(handlers)), cancellable_(ObjectRef<GCancellable>::adopt(g_cancellable_new())) {}

// Cancelling first makes pending watcher calls finish as cancelled, so their callbacks never reach
// the item being destroyed.
SniItem::~SniItem() {
  g_cancellable_cancel(cancellable_.get());
  if (watch_) g_bus_unwatch_name(watch_);
  if (connection_) {
    if (host_signal_) g_dbus_connection_signal_unsubscribe(connection_.get(), host_signal_);
    if (registration_) g_dbus_connection_unregister_object(connection_.get(), registration_);
  }
  // The menu goes while the connection is still open, and after the item object has been
  // unregistered.
  menu_.reset();
  if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  remove_icon_files();
}

// The name is cleared first, so any failure below leaves no name, and IconThemePath then answers
// empty as well.
void SniItem::name_picture() {
  icon_name_.clear();
  if (icon_root_.empty() || !picture_) return;
  // Named by its pixels, so that each picture keeps one name and a host that caches by name sees a change.
  const guchar* pixels = gdk_pixbuf_read_pixels(picture_.get());
  const gsize size = gdk_pixbuf_get_byte_length(picture_.get());
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // 64-bit FNV-1a over the pixel bytes: the same pixels always give the same 16 hex digits, as in
  // "brindlemoor-tray-" followed by the hash.
  for (gsize i = 0; i < size; ++i) hash = (hash ^ pixels[i]) * 0x100000001b3ULL;
  const std::string name = fmt::format("brindlemoor-tray-{:016x}", hash);
  const int width = gdk_pixbuf_get_width(picture_.get());
  const int height = gdk_pixbuf_get_height(picture_.get());
  // Icon-theme layout: a 22×22 picture goes to "<icon_root_>/hicolor/22x22/apps/<name>.png".
  const std::string folder = fmt::format("{}/hicolor/{}x{}/apps", icon_root_, width, height);
  const std::string file = folder + "/" + name + ".png";
  // Each file is written once per process; a picture seen before reuses its file and only takes
  // its name again.
  if (std::ranges::find(icon_files_, file) == icon_files_.end()) {
    gchar* png = nullptr;
    gsize length = 0;
    // The folders are private to the user (0700); if the folder or the encoding fails,
    // `icon_name_` stays empty.
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0 ||
        !gdk_pixbuf_save_to_buffer(picture_.get(), &png, &length, "png", nullptr, nullptr)) {
      return;
    }
    // Frees the PNG buffer on both the failing and the succeeding path.
    const OwnedText owned_png(png);
    if (!g_file_set_contents(file.c_str(), png, static_cast<gssize>(length), nullptr)) return;
    // Recorded so that `remove_icon_files` knows there is something to delete.
    icon_files_.push_back(file);
  }
  icon_name_ = name;
}

void SniItem::remove_icon_files() {
  if (icon_root_.empty() || icon_files_.empty()) return;
  // The folder is the process's own, in the user's private runtime folder.
  std::error_code error;
  // Removes the whole brindlemoor-tray-<pid> folder above `icon_root_`, with every icon in it;
  // failures are ignored through `error`.
  std::filesystem::remove_all(std::filesystem::path(icon_root_).parent_path(), error);
}

// On any error the caller drops the item, and the destructor undoes whatever was set up before the
// failure.
Result<void> SniItem::start(const TrayDefinition& definition, GdkPixbuf* picture) {
  // Checked before any bus call, so GIO is never left to start a bus of its own.
  if (!session_bus_named()) return fail(ErrorKind::not_found, "no session bus");
  picture_ = ObjectRef<GdkPixbuf>::share(picture);
  tooltip_ = definition.tooltip;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    // One folder per process id, so two running copies never share or delete each other's icons.
    icon_root_ = fmt::format("{}/brindlemoor-tray-{}/icons", runtime, ::getpid());
  }
  // Needs `icon_root_` and `picture_` set above; without XDG_RUNTIME_DIR no file is written and
  // only IconPixmap carries the picture.
  name_picture();

  // A connection of the tray's own: the bus going away must not end the program, as it would through the
  // shared one.
  GError* error = nullptr;
  const OwnedText address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!address) return fail(glib_error(error, "no session bus"));
  // Authenticates as a client and says Hello as a message-bus connection, so the connection gets a
  // unique name and can own `bus_name_`.
  connection_ = ObjectRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!connection_) return fail(glib_error(error, "cannot connect to the session bus"));
  GDBusConnection* connection = connection_.get();
  g_dbus_connection_set_exit_on_close(connection, FALSE);

  const Owned<GDBusNodeInfo, g_dbus_node_info_unref> info(g_dbus_node_info_new_for_xml(item_xml, &error));
  if (!info) return fail(glib_error(error, "the item's interface"));
  // Static, because GDBus keeps the vtable pointer for the life of the registration; `this` is the
  // user data, so the item must outlive the registration, and the destructor removes it.
  static const GDBusInterfaceVTable vtable{on_call, on_get_property, nullptr, {}};
  registration_ = g_dbus_connection_register_object(connection, item_path, info->interfaces[0], &vtable, this,
                                                    nullptr, &error);
  if (!registration_) return fail(glib_error(error, "cannot publish the tray item"));

  // Menu choices go straight on to the item's own menu handler.
  menu_ = std::make_unique<DbusMenu>(definition.menu, [this](std::string_view id) {
    if (handlers_.menu_chosen) handlers_.menu_chosen(id);
  });
  if (Result<void> published = menu_->publish(connection, menu_path); !published) return published;

  // The name hosts know items by: one per process.
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  const OwnedVariant owned(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, start_timeout_ms, nullptr, &error));
  if (!owned) return fail(glib_error(error, "cannot name the tray item on the bus"));
  guint32 answer = 0;
  g_variant_get(owned.get(), "(u)", &answer);
  // Any answer other than primary owner fails, since with no queueing another owner keeps the
  // name.
  if (answer != 1 /* primary owner */) return fail(ErrorKind::other, "the tray item's bus name is taken");

  // Chosen at start: a watcher that has a host takes the item now, or the other tray shows the icon.
  const OwnedVariant host(
      g_dbus_connection_call_sync(connection, watcher_name, watcher_path, "org.freedesktop.DBus.Properties",
                                  "Get", host_registered_query(), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, start_timeout_ms, nullptr, nullptr));
  // NO_AUTO_START keeps the call from launching a watcher; errors pass as a null reply.
  // `registered_` is set directly, so no registration handler runs during `start`, and the caller
  // reads `registered()` afterwards.
  if (host_registered(host)) {
    const OwnedVariant taken(g_dbus_connection_call_sync(
        connection, watcher_name, watcher_path, watcher_interface, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, start_timeout_ms,
        nullptr, nullptr));
    // A refused or failed registration leaves the item unregistered.
    registered_ = taken != nullptr;
  }

  // Later: a watcher that appears, or a host that registers with it, takes the item again.
  watch_ = g_bus_watch_name_on_connection(connection, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                          on_watcher_appeared, on_watcher_vanished, this, nullptr);
  // Takes every signal of the watcher interface at the watcher's path, from any sender;
  // `on_host_registered` keeps only the host signals.
  host_signal_ = g_dbus_connection_signal_subscribe(connection, nullptr, watcher_interface, nullptr,
                                                    watcher_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                    on_host_registered, this, nullptr);
  return {};
}

// Repeated answers with the same state reach the handler once.
void SniItem::set_registered(bool registered) {
  if (registered == registered_) return;
  registered_ = registered;
  if (handlers_.registration) handlers_.registration(registered);
}

// Two steps: ask whether a host is registered; with none, the item counts as unregistered; with
// one, register, and a non-null reply means taken. Each step uses the default timeout (-1).
void SniItem::register_later() {
  if (!connection_) return;
  // The answers come back on the UI thread; the item's cancellable ends them with the item.
  g_dbus_connection_call(
      connection_.get(), watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
      host_registered_query(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable_.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        const OwnedVariant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        // `OwnedError` takes the error and frees it whether or not it is a cancellation.
        if (cancelled(OwnedError(error))) return;
        auto* self = static_cast<SniItem*>(data);
        // Every other failure of the query counts as having no host.
        if (!host_registered(reply)) {
          self->set_registered(false);
          return;
        }
        g_dbus_connection_call(
            self->connection_.get(), watcher_name, watcher_path, watcher_interface,
            "RegisterStatusNotifierItem", g_variant_new("(s)", self->bus_name_.c_str()), nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, self->cancellable_.get(),
            [](GObject* source, GAsyncResult* result, gpointer data) {
              GError* error = nullptr;
              const OwnedVariant reply(
                  g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
              if (cancelled(OwnedError(error))) return;
              // A failed registration call counts as unregistered, just as no host does.
              static_cast<SniItem*>(data)->set_registered(reply != nullptr);
            },
            self);
      },
      this);
}

// GIO also runs this right after the watch starts if the watcher already exists, so registration
// is asked for once more after `start`; an unchanged answer reports nothing.
void SniItem::on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
  static_cast<SniItem*>(data)->register_later();
}

// With the watcher gone no host can show the item, so the handler hears false at once.
void SniItem::on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
  static_cast<SniItem*>(data)->set_registered(false);
}

void SniItem::on_host_registered(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                                 GVariant*, gpointer data) {
  // A host that comes or goes changes whether anything shows the item.
  const std::string_view name(signal);
  if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered")
    static_cast<SniItem*>(data)->register_later();
}

// Built again on each read of IconPixmap; a picture that is not 8 bits a sample or has fewer than
// three channels gives an empty list.
GVariant* SniItem::pixmaps() const {
  if (!picture_) return empty_pixmaps();
  GdkPixbuf* picture = picture_.get();
  const int width = gdk_pixbuf_get_width(picture);
  const int height = gdk_pixbuf_get_height(picture);
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const bool alpha = gdk_pixbuf_get_has_alpha(picture);
  if (gdk_pixbuf_get_bits_per_sample(picture) != 8 || channels < 3) return empty_pixmaps();
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  // ARGB, 32 bits a pixel, in network byte order.
  std::string argb;
  argb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int row = 0; row < height; ++row) {
    // Rows are stepped by `stride`, which can be more than `width * channels` because of padding
    // at row ends.
    const guchar* p = pixels + static_cast<std::ptrdiff_t>(row) * stride;
    for (int col = 0; col < width; ++col, p += channels) {
      // An RGBA pixel (10, 20, 30, 128) becomes the bytes 128, 10, 20, 30; an RGB pixel gets alpha
      // 255.
      argb.push_back(static_cast<char>(alpha ? p[3] : 255));
      argb.push_back(static_cast<char>(p[0]));
      argb.push_back(static_cast<char>(p[1]));
      argb.push_back(static_cast<char>(p[2]));
    }
  }
  // The variant takes a copy of the bytes, so `argb` can go when the method returns.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariant* one = g_variant_new("(ii@ay)", width, height, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

// The ToolTip structure is icon name, pixmaps, title, body: only the title is filled, with the
// program's tooltip.
GVariant* SniItem::tooltip() const {
  return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tooltip_.c_str(), "");
}

void SniItem::emit(const char* signal, GVariant* parameters) {
  // Nothing is emitted before `start` has published the item, or after a failed start.
  if (!connection_ || !registration_) return;
  g_dbus_connection_emit_signal(connection_.get(), nullptr, item_path, item_interface, signal, parameters,
                                nullptr);
}

// The picture gets its name again first, so hosts that answer NewIcon read the new IconName and
// IconPixmap.
void SniItem::set_picture(GdkPixbuf* picture) {
  picture_ = ObjectRef<GdkPixbuf>::share(picture);
  name_picture();
  emit("NewIcon");
}

void SniItem::set_tooltip(std::string_view tooltip) {
  tooltip_ = std::string(tooltip);
  emit("NewToolTip");
}

void SniItem::set_item_text(std::string_view id, std::string_view text) {
  if (menu_) menu_->set_label(id, text);
}

void SniItem::on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<SniItem*>(data);
  const std::string_view name(method);
  // The empty reply goes out first for every method, Scroll and SecondaryActivate included, so the
  // host's call completes before any handler runs.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "Activate" || name == "ContextMenu") {
    gint32 x = 0, y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    if (name == "ContextMenu") {
      if (self->handlers_.context_menu) self->handlers_.context_menu(x, y);
    } else if (self->handlers_.activate) {
      // Hosts that do not know where the icon is (keyboard activation) send 0, 0.
      self->handlers_.activate(x == 0 && y == 0 ? std::nullopt : std::optional(std::pair{x, y}));
    }
  }
  // SecondaryActivate (the middle button) and Scroll do nothing, as the icon's other events do.
}

// Each value is built anew for each Get and handed to GDBus as a new variant.
GVariant* SniItem::on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                   const char* property, GError** error, gpointer data) {
  const auto* self = static_cast<const SniItem*>(data);
  const std::string_view name(property);
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(item_id);
  if (name == "Title") return g_variant_new_string(item_title);
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconName") return g_variant_new_string(self->icon_name_.c_str());
  // The theme path is given only when a named file exists for the picture.
  if (name == "IconThemePath")
    return g_variant_new_string(self->icon_name_.empty() ? "" : self->icon_root_.c_str());
  if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
    return g_variant_new_string("");
  if (name == "IconPixmap") return self->pixmaps();
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
  if (name == "ToolTip") return self->tooltip();
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(menu_path);
  // Any other name gets the standard unknown-property error, with a null result.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

}  // namespace brindlemoor::shell::gtk
