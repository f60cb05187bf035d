#include "shell/gtk/desktop_tray.h"

#include <cstdio>

namespace brindlemoor::shell::gtk {

namespace {

// How long a tray may take to embed the icon or take the item before the program counts it as missing.
constexpr guint grace_seconds = 3;

}  // namespace

DesktopTray::DesktopTray(const UiThread& ui) : ui_(ui), xembed_(ui) {}

DesktopTray::~DesktopTray() {
  if (grace_) g_source_remove(grace_);
}

void DesktopTray::set_handlers(std::function<void(const TrayMenuEvent&)> menu,
                               std::function<void(const TrayIconEvent&)> icon,
                               std::function<void(bool)> held) {
  menu_handler_ = std::move(menu);
  icon_handler_ = std::move(icon);
  held_handler_ = std::move(held);
  xembed_.set_handlers(menu_handler_, icon_handler_);
}

Result<std::shared_ptr<const Picture>> DesktopTray::decode_png(std::span<const std::uint8_t> png) {
  return xembed_.decode_png(png);
}

Result<void> DesktopTray::build(const TrayDefinition& definition) {
  if (!ui_.is_current()) return fail(ErrorKind::other, "the tray is built on the UI thread");
  const auto* picture = dynamic_cast<const PixbufPicture*>(definition.picture.get());
  if (!picture) return fail(ErrorKind::invalid_input, "the tray needs a picture");

  SniHandlers handlers;
  handlers.activate = [this](std::optional<std::pair<int, int>> point) {
    if (!icon_handler_) return;
    TrayIconEvent click{TrayEventKind::click, MouseButton::left, ButtonState::up, std::nullopt};
    if (point)
      click.rect = IconRect{static_cast<double>(point->first), static_cast<double>(point->second), 0, 0};
    icon_handler_(click);
  };
  handlers.context_menu = [this](int x, int y) { xembed_.popup_menu_at(x, y); };
  handlers.menu_chosen = [this](std::string_view id) {
    if (menu_handler_) menu_handler_(TrayMenuEvent{std::string(id)});
  };
  handlers.registration = [this](bool registered) { on_registration(registered); };
  sni_ = std::make_unique<SniItem>(std::move(handlers));
  // Without a session bus (or with one that refuses the item) the XEmbed icon is the only tray.
  if (!sni_->start(definition, picture->pixbuf())) sni_.reset();

  // The XEmbed icon is built either way: its menu is also the one a StatusNotifierItem host asks to open.
  if (Result<void> built = xembed_.build(definition); !built) return built;
  xembed_.set_visible(!(sni_ && sni_->registered()));
  xembed_.on_embedded_changed([this] { review(); });
  start_grace();
  return {};
}

bool DesktopTray::has_icon(std::string_view id) {
  return xembed_.has_icon(id);
}

Result<void> DesktopTray::set_picture(std::string_view id, std::shared_ptr<const Picture> picture) {
  ui_.run([this, picture] {
    if (const auto* pixbuf = dynamic_cast<const PixbufPicture*>(picture.get()); pixbuf && sni_)
      sni_->set_picture(pixbuf->pixbuf());
  });
  return xembed_.set_picture(id, std::move(picture));
}

Result<void> DesktopTray::set_tooltip(std::string_view id, std::string_view tooltip) {
  ui_.run([this, text = std::string(tooltip)] {
    if (sni_) sni_->set_tooltip(text);
  });
  return xembed_.set_tooltip(id, tooltip);
}

Result<void> DesktopTray::set_item_text(std::string_view item_id, std::string_view text) {
  ui_.run([this, id = std::string(item_id), label = std::string(text)] {
    if (sni_) sni_->set_item_text(id, label);
  });
  return xembed_.set_item_text(item_id, text);
}

void DesktopTray::on_registration(bool registered) {
  // One icon at a time: the panel's item, or the XEmbed icon when the watcher or its host went away.
  xembed_.set_visible(!registered);
  if (registered) {
    review();
  } else {
    start_grace();
  }
}

void DesktopTray::start_grace() {
  if (grace_) g_source_remove(grace_);
  grace_ = g_timeout_add_seconds(
      grace_seconds,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<DesktopTray*>(data);
        self->grace_ = 0;
        self->review();
        return G_SOURCE_REMOVE;
      },
      this);
}

void DesktopTray::review() {
  const bool held = (sni_ && sni_->registered()) || xembed_.embedded();
  if (held == held_ || (!held && grace_)) return;
  held_ = held;
  if (!held && !told_) {
    told_ = true;
    std::fputs(
        "brindlemoor: no tray shows the icon; the popup gets a taskbar entry, and starting Brindlemoor "
        "again from the application menu shows it\n",
        stderr);
    std::fflush(stderr);
  }
  if (held_handler_) held_handler_(held);
}

}  // namespace brindlemoor::shell::gtk
