#pragma once
// The tray menu served over D-Bus (com.canonical.dbusmenu) for a StatusNotifierItem host, which draws the
// menu itself: a flat list of items under the root, their labels kept in line with the program's, and
// a "clicked" event of an item handed on by the item's id. One file over GDBus serves the handful of
// methods a host uses, so the program takes no menu library for it.

#include <gio/gio.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"
#include "shell/gtk/owned.h"
#include "shell/tray.h"

namespace brindlemoor::shell::gtk {

class DbusMenu {
 public:
  // `chosen` runs on the thread whose main context was current at `publish` (the UI thread).
  DbusMenu(std::vector<MenuEntry> entries, std::function<void(std::string_view id)> chosen);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  Result<void> publish(GDBusConnection* connection, const char* path);
  // Changes an item's label and tells the host.
  void set_label(std::string_view id, std::string_view text);

 private:
  static void on_call(GDBusConnection* connection, const char* sender, const char* path,
                      const char* interface, const char* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection* connection, const char* sender, const char* path,
                                   const char* interface, const char* property, GError** error,
                                   gpointer self);

  // Item ids on the bus: 0 is the root, entry k is k + 1.
  const MenuEntry* entry(int id) const;
  GVariant* properties(int id, GVariant* names) const;
  GVariant* layout(int id, int depth, GVariant* names) const;
  void clicked(int id);

  std::vector<MenuEntry> entries_;
  std::function<void(std::string_view)> chosen_;
  ObjectRef<GDBusConnection> connection_;
  std::string path_;
  guint registration_ = 0;
  guint revision_ = 1;
};

}  // namespace brindlemoor::shell::gtk
