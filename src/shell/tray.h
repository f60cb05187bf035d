#pragma once
// The tray icon "main" and its menu: built once at set-up, kept in line with the engine's state by
// `update_tray` (which touches nothing when the state shown is unchanged), and the handlers of its events: a
// left click shows or hides the popup next to the icon, the menu opens the popup, switches the engine and
// quits.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shell.h"
#include "rt/error.h"

namespace brindlemoor::shell {

inline constexpr std::string_view tray_id = "main";
inline constexpr std::string_view open_item = "open";
inline constexpr std::string_view toggle_item = "toggle";
inline constexpr std::string_view quit_item = "quit";
inline constexpr std::string_view tooltip_off = "Brindlemoor \u2014 off";

// A decoded picture, owned by the toolkit layer.
class Picture {
 public:
  virtual ~Picture() = default;
};

struct MenuEntry {
  bool separator = false;
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

struct TrayDefinition {
  std::string id;
  std::shared_ptr<const Picture> picture;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  bool menu_on_left_click = false;
};

// The toolkit's tray. `decode_png` may run on any thread; the others queue their change for the UI thread
// when called elsewhere and never wait for it.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual Result<std::shared_ptr<const Picture>> decode_png(std::span<const std::uint8_t> png) = 0;
  // Creates the menu and the icon; the toolkit keeps both for the program's life.
  virtual Result<void> build(const TrayDefinition& definition) = 0;
  virtual bool has_icon(std::string_view id) = 0;
  virtual Result<void> set_picture(std::string_view id, std::shared_ptr<const Picture> picture) = 0;
  virtual Result<void> set_tooltip(std::string_view id, std::string_view tooltip) = 0;
  virtual Result<void> set_item_text(std::string_view item_id, std::string_view text) = 0;
};

// The two pictures, PNG data held by the program.
struct TrayPictures {
  std::span<const std::uint8_t> on;
  std::span<const std::uint8_t> off;
};

// The (on, tooltip) pair last applied in full; the lock is held through a whole update, so updates from
// different threads run one after the other.
class TrayState {
 public:
  std::mutex mutex;
  std::optional<std::pair<bool, std::string>> shown;
};

// The menu [open, toggle, separator, quit] and the icon "main" with the off picture and tooltip.
Result<void> build_tray(TrayBackend& backend, const TrayPictures& pictures);

// Applies (on, tooltip) unless it is what the tray shows already; a failure leaves the cache as it was so
// that the next call tries the whole update again. A missing icon still gets its toggle text.
Result<void> update_tray(TrayBackend& backend, TrayState& state, const TrayPictures& pictures, bool on,
                         std::string_view tooltip);

// What the handlers do to the rest of the program.
class TrayActions {
 public:
  virtual ~TrayActions() = default;
  virtual void toggle_engine() = 0;
  virtual void show_popup() = 0;
  virtual void hide_popup() = 0;
  // A show may come soon (the pointer is on the icon): what makes it slow is done ahead, nothing is shown.
  virtual void prepare_popup() = 0;
  virtual bool popup_visible() = 0;
  // The centre of the icon at a click.
  virtual void set_anchor(double x, double y) = 0;
  // Where the tray has put the icon (its centre), which may come before any click and change as the tray
  // arranges its icons.
  virtual void icon_placed(double x, double y) = 0;
  virtual void quit() = 0;
};

struct TrayMenuEvent {
  std::string id;
};

// `placed`: the tray has put the icon at `rect` (no button is involved).
enum class TrayEventKind : std::uint8_t { click, double_click, enter, move, leave, placed };
enum class MouseButton : std::uint8_t { left, right, middle };
enum class ButtonState : std::uint8_t { down, up };

// The icon's rectangle as the event gives it (physical or logical numbers alike, taken as they are).
struct IconRect {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
};

struct TrayIconEvent {
  TrayEventKind kind = TrayEventKind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
  // None when the tray does not say where the icon is (a StatusNotifierItem host that activates it from the
  // keyboard sends no point): the click then keeps the anchor it had.
  std::optional<IconRect> rect;
};

void on_tray_menu_event(TrayActions& actions, const TrayMenuEvent& event);
void on_tray_icon_event(TrayActions& actions, const TrayIconEvent& event);

// The menu's toggle: switches the engine to the opposite of its state at the task's start; a failure is
// logged as a warning and nothing else happens.
asio::awaitable<void> toggle_from_tray(app::App app);

}  // namespace brindlemoor::shell
