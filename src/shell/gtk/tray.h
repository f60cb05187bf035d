#pragma once
// The tray on GtkStatusIcon (an XEmbed tray icon): left click with the icon's rectangle, the menu on the
// right button, tooltip and picture.

#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "shell/gtk/owned.h"
#include "shell/gtk/ui_thread.h"
#include "shell/tray.h"

namespace brindlemoor::shell::gtk {

// A decoded picture as GDK holds it.
class PixbufPicture final : public Picture {
 public:
  explicit PixbufPicture(ObjectRef<GdkPixbuf> pixbuf) : pixbuf_(std::move(pixbuf)) {}
  GdkPixbuf* pixbuf() const { return pixbuf_.get(); }

 private:
  ObjectRef<GdkPixbuf> pixbuf_;
};

class GtkTray final : public TrayBackend {
 public:
  explicit GtkTray(const UiThread& ui) : ui_(ui) {}
  ~GtkTray() override;

  void set_handlers(std::function<void(const TrayMenuEvent&)> menu,
                    std::function<void(const TrayIconEvent&)> icon);

  Result<std::shared_ptr<const Picture>> decode_png(std::span<const std::uint8_t> png) override;
  Result<void> build(const TrayDefinition& definition) override;
  bool has_icon(std::string_view id) override;
  Result<void> set_picture(std::string_view id, std::shared_ptr<const Picture> picture) override;
  Result<void> set_tooltip(std::string_view id, std::string_view tooltip) override;
  Result<void> set_item_text(std::string_view item_id, std::string_view text) override;

  // UI thread. The icon is offered to an XEmbed tray only while visible.
  void set_visible(bool visible);
  // Whether an XEmbed tray holds the icon now; `changed` runs on every change.
  bool embedded() const;
  void on_embedded_changed(std::function<void()> changed) { embedded_changed_ = std::move(changed); }
  // Opens the menu with its top-left corner at a point in physical screen pixels.
  void popup_menu_at(int x, int y);

 private:
  static void on_embedded(GObject* icon, GParamSpec* spec, gpointer self);
  static gboolean on_plug_configured(GtkWidget* plug, GdkEvent* event, gpointer self);
  static gboolean on_plug_entered(GtkWidget* plug, GdkEvent* event, gpointer self);
  // Tells the icon handler where the tray has put the icon, when that changed.
  void report_place();
  static gboolean on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);
  static void on_popup_menu(GtkStatusIcon* icon, guint button, guint time, gpointer self);
  static void on_item(GtkMenuItem* item, gpointer self);

  const UiThread& ui_;
  std::function<void(const TrayMenuEvent&)> menu_handler_;
  std::function<void(const TrayIconEvent&)> icon_handler_;
  std::function<void()> embedded_changed_;
  std::string id_;
  ObjectRef<GtkStatusIcon> icon_;
  ObjectRef<GtkWidget> menu_;
  // The menu's items (the menu holds them).
  std::map<std::string, GtkWidget*, std::less<>> items_;
  // The tray's window of the icon, once watched for moves, and the place last reported.
  GtkWidget* plug_ = nullptr;
  std::optional<IconRect> placed_;
  std::atomic<bool> built_{false};
};

}  // namespace brindlemoor::shell::gtk
