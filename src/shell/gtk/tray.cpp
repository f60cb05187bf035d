/*
 * Shows the tray through GtkStatusIcon. `build` makes a GtkMenu from the definition's entries,
 * each item carrying its id for `on_item`, and a status icon with picture, title and tooltip whose
 * signals feed the handlers given to `set_handlers`. Button signals become TrayIconEvents carrying
 * the icon's rectangle in physical pixels. Once a tray embeds the icon, the icon's X11 window is
 * found and watched, so that moves and pointer entry are reported too. The setters can be called
 * from any thread: they post to the UI thread, and do nothing until `build` has made the icon.
 */
#include "shell/gtk/tray.h"

#include <gdk/gdkx.h>

#include <algorithm>

#include "shell/gtk/png.h"

namespace brindlemoor::shell::gtk {

GtkTray::~GtkTray() {
  // Every handler on the plug was connected with `this` as its data; disconnecting keeps a later
  // configure, enter or destroy from reaching a gone object.
  if (plug_) g_signal_handlers_disconnect_by_data(plug_, this);
  // GTK's list of toplevels holds the menu's window too.
  if (menu_) gtk_widget_destroy(menu_.get());
}

namespace {

// The icon's rectangle on screen in physical pixels, once a tray holds it.
std::optional<IconRect> icon_rect(GtkStatusIcon* icon) {
  GdkRectangle area{};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (!gtk_status_icon_is_embedded(icon) || !gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr))
    return std::nullopt;
  G_GNUC_END_IGNORE_DEPRECATIONS
  // GDK gives logical pixels; the rest of the program works in physical ones.
  const double scale = gdk_window_get_scale_factor(gdk_get_default_root_window());
  // For example, a 24×24 icon at (10, 20) with scale 2 gives (20, 40, 48, 48).
  return IconRect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
}

}  // namespace

void GtkTray::report_place() {
  // Before `build`, or while no tray holds the icon, there is no rectangle and nothing is
  // reported.
  const std::optional<IconRect> rect = icon_ ? icon_rect(icon_.get()) : std::nullopt;
  if (!rect || !icon_handler_) return;
  // Only a change is passed on: configure events that leave all four values as they were send
  // nothing.
  if (placed_ && placed_->left == rect->left && placed_->top == rect->top && placed_->width == rect->width &&
      placed_->height == rect->height)
    return;
  placed_ = rect;
  icon_handler_(TrayIconEvent{TrayEventKind::placed, MouseButton::left, ButtonState::up, rect});
}

gboolean GtkTray::on_plug_configured(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkTray*>(data)->report_place();
  // FALSE lets GTK's own handling of the event go on.
  return FALSE;
}

gboolean GtkTray::on_plug_entered(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkTray*>(data);
  if (self->icon_handler_) {
    // The rectangle is absent when no tray holds the icon at that moment.
    self->icon_handler_(TrayIconEvent{TrayEventKind::enter, MouseButton::left, ButtonState::up,
                                      self->icon_ ? icon_rect(self->icon_.get()) : std::nullopt});
  }
  return FALSE;
}

void GtkTray::set_handlers(std::function<void(const TrayMenuEvent&)> menu,
                           std::function<void(const TrayIconEvent&)> icon) {
  menu_handler_ = std::move(menu);
  icon_handler_ = std::move(icon);
}

Result<std::shared_ptr<const Picture>> GtkTray::decode_png(std::span<const std::uint8_t> png) {
  Result<ObjectRef<GdkPixbuf>> pixbuf = gtk::decode_png(png);
  if (!pixbuf) return fail(pixbuf.error());
  return std::make_shared<const PixbufPicture>(std::move(*pixbuf));
}

Result<void> GtkTray::build(const TrayDefinition& definition) {
  if (!ui_.is_current()) return fail(ErrorKind::other, "the tray is built on the UI thread");
  // `sink` takes the menu's floating reference, so `menu_` owns it.
  menu_ = ObjectRef<GtkWidget>::sink(gtk_menu_new());
  for (const MenuEntry& entry : definition.menu) {
    GtkWidget* item =
        entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
    if (!entry.separator) {
      gtk_widget_set_sensitive(item, entry.enabled);
      // The id is copied onto the item and freed with it; `on_item` reads it back from there.
      g_object_set_data_full(G_OBJECT(item), "brindlemoor-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(on_item), this);
      // Separators have no id and are not listed. With duplicate ids, `emplace` keeps the first
      // item, so `set_item_text` relabels only that one.
      items_.emplace(entry.id, item);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), item);
  }
  gtk_widget_show_all(menu_.get());

  // Only pictures made by `decode_png` here are PixbufPictures; any other kind fails the build
  // after the menu has been made.
  const auto* picture = dynamic_cast<const PixbufPicture*>(definition.picture.get());
  if (!picture) return fail(ErrorKind::invalid_input, "the tray needs a picture");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  icon_ = ObjectRef<GtkStatusIcon>::adopt(gtk_status_icon_new_from_pixbuf(picture->pixbuf()));
  GtkStatusIcon* icon = icon_.get();
  // The icon keeps the window class of the program's file ("brindlemoor"): naming it once it is made would
  // build its window anew while a resize of the old one is still pending, which the toolkit then complains
  // of at the next configure event.
  gtk_status_icon_set_title(icon, "Brindlemoor");
  gtk_status_icon_set_tooltip_text(icon, definition.tooltip.c_str());
  gtk_status_icon_set_visible(icon, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button), this);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup_menu), this);
  g_signal_connect(icon, "notify::embedded", G_CALLBACK(on_embedded), this);
  id_ = definition.id;
  // Atomic, so `has_icon` may be asked from any thread once the UI thread has built the icon.
  built_ = true;
  return {};
}

bool GtkTray::has_icon(std::string_view id) {
  return built_ && id == id_;
}

Result<void> GtkTray::set_picture(std::string_view, std::shared_ptr<const Picture> picture) {
  // A picture of another kind, or a call before `build`, changes nothing, yet success is still
  // returned.
  ui_.run([this, picture = std::move(picture)] {
    if (const auto* pixbuf = dynamic_cast<const PixbufPicture*>(picture.get()); pixbuf && icon_) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_status_icon_set_from_pixbuf(icon_.get(), pixbuf->pixbuf());
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
  });
  return {};
}

Result<void> GtkTray::set_tooltip(std::string_view, std::string_view tooltip) {
  ui_.run([this, text = std::string(tooltip)] {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (icon_) gtk_status_icon_set_tooltip_text(icon_.get(), text.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  });
  return {};
}

// An id that names no item, or a separator, is ignored.
Result<void> GtkTray::set_item_text(std::string_view item_id, std::string_view text) {
  ui_.run([this, id = std::string(item_id), label = std::string(text)] {
    if (auto it = items_.find(id); it != items_.end())
      gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label.c_str());
  });
  return {};
}

void GtkTray::set_visible(bool visible) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (icon_) gtk_status_icon_set_visible(icon_.get(), visible);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

bool GtkTray::embedded() const {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return icon_ && gtk_status_icon_get_visible(icon_.get()) && gtk_status_icon_is_embedded(icon_.get());
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void GtkTray::popup_menu_at(int x, int y) {
  if (!menu_) return;
  GdkWindow* root = gdk_get_default_root_window();
  // The scale is at least 1. For example, (301, 100) at scale 2 becomes the logical point (150,
  // 50).
  const int scale = std::max(1, gdk_window_get_scale_factor(root));
  const GdkRectangle point{x / scale, y / scale, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu_.get()), root, &point, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                         nullptr);
}

void GtkTray::on_embedded(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkTray*>(data);
  // Runs on every change of embedding, losing the tray included, before the embedded check.
  if (self->embedded_changed_) self->embedded_changed_();
  if (!self->embedded()) return;
  // The tray moves the icon's window about as it arranges its icons: each move is a new place.
  if (!self->plug_) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const guint32 xid = gtk_status_icon_get_x11_window_id(self->icon_.get());
    G_GNUC_END_IGNORE_DEPRECATIONS
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* window =
        GDK_IS_X11_DISPLAY(display) ? gdk_x11_window_lookup_for_display(display, xid) : nullptr;
    gpointer widget = nullptr;
    if (window) gdk_window_get_user_data(window, &widget);
    if (widget && GTK_IS_WIDGET(widget)) {
      self->plug_ = GTK_WIDGET(widget);
      g_signal_connect(self->plug_, "configure-event", G_CALLBACK(on_plug_configured), self);
      // GtkStatusIcon tells of no pointer over the icon; its window does.
      gtk_widget_add_events(self->plug_, GDK_ENTER_NOTIFY_MASK);
      g_signal_connect(self->plug_, "enter-notify-event", G_CALLBACK(on_plug_entered), self);
      // A tray that goes away takes the window with it; the next tray makes a new one.
      g_signal_connect(self->plug_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer me) {
                         auto* tray = static_cast<GtkTray*>(me);
                         tray->plug_ = nullptr;
                         tray->placed_.reset();
                       }),
                       self);
    }
  }
  // Also reports the first place right at embedding, before any configure event comes.
  self->report_place();
}

gboolean GtkTray::on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkTray*>(data);
  if (!self->icon_handler_) return FALSE;
  TrayIconEvent out;
  // GDK sends two plain presses before a GDK_2BUTTON_PRESS, so a double click also yields
  // click-down events first.
  out.kind = event->type == GDK_2BUTTON_PRESS ? TrayEventKind::double_click : TrayEventKind::click;
  // Any button other than 1 and 3, such as 8, is reported as middle.
  out.button = event->button == 1   ? MouseButton::left
               : event->button == 3 ? MouseButton::right
                                    : MouseButton::middle;
  out.state = event->type == GDK_BUTTON_RELEASE ? ButtonState::up : ButtonState::down;
  out.rect = icon_rect(icon);
  // When no tray holds the icon, the pointer's root position, unscaled, stands in, with no size.
  if (!out.rect) out.rect = IconRect{event->x_root, event->y_root, 0, 0};
  self->icon_handler_(out);
  return FALSE;
}

void GtkTray::on_popup_menu(GtkStatusIcon*, guint, guint, gpointer data) {
  auto* self = static_cast<GtkTray*>(data);
  // The right button's menu opens at the pointer; the icon handler is not told.
  if (self->menu_) gtk_menu_popup_at_pointer(GTK_MENU(self->menu_.get()), nullptr);
}

void GtkTray::on_item(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<GtkTray*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "brindlemoor-id"));
  // An item without an id, or a tray without a menu handler, reports nothing.
  if (id && self->menu_handler_) self->menu_handler_(TrayMenuEvent{id});
}

}  // namespace brindlemoor::shell::gtk
