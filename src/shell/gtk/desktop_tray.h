#pragma once
// The tray the program gets on a Linux desktop: a StatusNotifierItem when the panel's watcher has a host,
// else the XEmbed icon; it follows the watcher as panels restart. When neither shows the icon for a while
// (GNOME without its extension, a bare window manager) it says so once and asks for the popup to get a
// taskbar entry until a tray holds the program again.

#include <functional>
#include <memory>

#include "shell/gtk/sni_item.h"
#include "shell/gtk/tray.h"
#include "shell/gtk/ui_thread.h"
#include "shell/tray.h"

namespace brindlemoor::shell::gtk {

class DesktopTray final : public TrayBackend {
 public:
  explicit DesktopTray(const UiThread& ui);
  ~DesktopTray() override;
  DesktopTray(const DesktopTray&) = delete;
  DesktopTray& operator=(const DesktopTray&) = delete;

  // `held` runs on the UI thread with false once no tray has shown the icon for a while, and with true
  // when one holds it again.
  void set_handlers(std::function<void(const TrayMenuEvent&)> menu,
                    std::function<void(const TrayIconEvent&)> icon, std::function<void(bool held)> held);

  Result<std::shared_ptr<const Picture>> decode_png(std::span<const std::uint8_t> png) override;
  Result<void> build(const TrayDefinition& definition) override;
  bool has_icon(std::string_view id) override;
  Result<void> set_picture(std::string_view id, std::shared_ptr<const Picture> picture) override;
  Result<void> set_tooltip(std::string_view id, std::string_view tooltip) override;
  Result<void> set_item_text(std::string_view item_id, std::string_view text) override;

 private:
  void on_registration(bool registered);
  // Looks again at whether a tray holds the icon; a lack counts only once the grace time has passed.
  void review();
  void start_grace();

  const UiThread& ui_;
  GtkTray xembed_;
  std::unique_ptr<SniItem> sni_;
  std::function<void(const TrayMenuEvent&)> menu_handler_;
  std::function<void(const TrayIconEvent&)> icon_handler_;
  std::function<void(bool)> held_handler_;
  guint grace_ = 0;
  bool held_ = true;
  bool told_ = false;
};

}  // namespace brindlemoor::shell::gtk
