#pragma once
// The tray icon as a StatusNotifierItem on the session bus (org.kde.StatusNotifierItem), the way most of
// today's Linux panels show tray icons: id, title, status, the picture as ARGB pixmaps and as an icon name in
// a theme folder of the process's own (under the runtime folder), the tooltip, and the menu over
// com.canonical.dbusmenu. It registers with the panel's StatusNotifierWatcher when one with a host
// is there, registers again when a watcher appears later (a panel restart) and reports when it has none.
// Everything runs on the UI thread's main context.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"
#include "shell/gtk/dbus_menu.h"
#include "shell/gtk/owned.h"
#include "shell/tray.h"

namespace brindlemoor::shell::gtk {

struct SniHandlers {
  // Activate(x, y): the primary (left) click, with the point the host gives (none for 0, 0).
  std::function<void(std::optional<std::pair<int, int>> point)> activate;
  // ContextMenu(x, y): the host asks the program to open its menu itself.
  std::function<void(int x, int y)> context_menu;
  std::function<void(std::string_view id)> menu_chosen;
  // The item was taken by a watcher with a host (true) or lost it (false).
  std::function<void(bool registered)> registration;
};

class SniItem {
 public:
  explicit SniItem(SniHandlers handlers);
  ~SniItem();
  SniItem(const SniItem&) = delete;
  SniItem& operator=(const SniItem&) = delete;

  // Connects to the session bus, publishes the item and its menu and registers it when a watcher with a host
  // is there now (asked while the caller waits, briefly); later watchers are followed. An error when there is
  // no session bus or the item cannot be published: the program then has no StatusNotifierItem.
  Result<void> start(const TrayDefinition& definition, GdkPixbuf* picture);
  bool registered() const { return registered_; }

  void set_picture(GdkPixbuf* picture);
  void set_tooltip(std::string_view tooltip);
  void set_item_text(std::string_view id, std::string_view text);

 private:
  static void on_call(GDBusConnection* connection, const char* sender, const char* path,
                      const char* interface, const char* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection* connection, const char* sender, const char* path,
                                   const char* interface, const char* property, GError** error,
                                   gpointer self);
  static void on_watcher_appeared(GDBusConnection* connection, const char* name, const char* owner,
                                  gpointer self);
  static void on_watcher_vanished(GDBusConnection* connection, const char* name, gpointer self);
  static void on_host_registered(GDBusConnection* connection, const char* sender, const char* path,
                                 const char* interface, const char* signal, GVariant* parameters,
                                 gpointer self);

  GVariant* pixmaps() const;
  GVariant* tooltip() const;
  void emit(const char* signal, GVariant* parameters = nullptr);
  // Writes the picture into the theme folder (once per picture) and names it; no name when it cannot.
  void name_picture();
  void remove_icon_files();
  // Asks the watcher (when it has a host) to take the item, without waiting.
  void register_later();
  void set_registered(bool registered);

  SniHandlers handlers_;
  std::unique_ptr<DbusMenu> menu_;
  ObjectRef<GDBusConnection> connection_;
  ObjectRef<GCancellable> cancellable_;
  std::string bus_name_;
  std::string tooltip_;
  ObjectRef<GdkPixbuf> picture_;
  // The theme folder ("…/icons", as hosts expect it), the current picture's name in it, and what was written.
  std::string icon_root_;
  std::string icon_name_;
  std::vector<std::string> icon_files_;
  guint registration_ = 0;
  guint watch_ = 0;
  guint host_signal_ = 0;
  bool registered_ = false;
};

}  // namespace brindlemoor::shell::gtk
