/*
 * Builds the tray in its off state and keeps it in line with the engine through the mutex-guarded
 * cache in TrayState. It also maps the toolkit's menu and icon events to TrayActions calls. The
 * icon handler sorts events three ways: placement, readying the popup ahead of a show, and the
 * left-button release that shows or hides it. Every other event is ignored.
 */
#include "shell/tray.h"

#include "app/commands.h"
#include "app/elevation.h"
#include "app/state.h"
#include "log/log.h"

namespace brindlemoor::shell {

namespace {
constexpr std::string_view log_target = "brindlemoor_lib::app::tray";
}  // namespace

Result<void> build_tray(TrayBackend& backend, const TrayPictures& pictures) {
  TrayDefinition definition;
  definition.id = std::string(tray_id);
  definition.tooltip = std::string(tooltip_off);
  // Fields run separator, id, text, enabled, accelerator; the separator entry carries no id, so no
  // menu event can name it.
  definition.menu = {
      MenuEntry{false, std::string(open_item), "Open Brindlemoor", true, std::nullopt},
      MenuEntry{false, std::string(toggle_item), "Turn on", true, std::nullopt},
      MenuEntry{true, {}, {}, true, std::nullopt},
      MenuEntry{false, std::string(quit_item), "Quit", true, std::nullopt},
  };
  // A left click is left to on_tray_icon_event instead of opening the menu.
  definition.menu_on_left_click = false;
  // The off picture matches the off tooltip and the "Turn on" text the tray starts with.
  auto picture = backend.decode_png(pictures.off);
  if (!picture) return fail(picture.error());
  definition.picture = std::move(*picture);
  return backend.build(definition);
}

Result<void> update_tray(TrayBackend& backend, TrayState& state, const TrayPictures& pictures, bool on,
                         std::string_view tooltip) {
  std::lock_guard lock(state.mutex);
  // A repeat of the same flag and tooltip text returns before the backend is touched.
  if (state.shown && state.shown->first == on && state.shown->second == tooltip) return {};

  if (backend.has_icon(tray_id)) {
    auto picture = backend.decode_png(on ? pictures.on : pictures.off);
    if (!picture) return fail(picture.error());
    // Each early return leaves `shown` as it was, so the next call repeats the whole update.
    if (Result<void> set = backend.set_picture(tray_id, std::move(*picture)); !set) return set;
    if (Result<void> set = backend.set_tooltip(tray_id, tooltip); !set) return set;
  }
  if (Result<void> set = backend.set_item_text(toggle_item, on ? "Turn off" : "Turn on"); !set) return set;
  state.shown.emplace(on, std::string(tooltip));
  return {};
}

void on_tray_menu_event(TrayActions& actions, const TrayMenuEvent& event) {
  // Ids other than the three items are ignored.
  if (event.id == toggle_item) {
    actions.toggle_engine();
  } else if (event.id == open_item) {
    actions.show_popup();
  } else if (event.id == quit_item) {
    actions.quit();
  }
}

void on_tray_icon_event(TrayActions& actions, const TrayIconEvent& event) {
  if (event.kind == TrayEventKind::placed) {
    if (const std::optional<IconRect>& r = event.rect) {
      // The centre of the rectangle: left 100 and width 24 give x = 112.
      actions.icon_placed(r->left + r->width * 0.5, r->top + r->height * 0.5);
    }
    return;
  }
  // The pointer on the icon, or the left button pressed on it, comes a moment before the click that shows
  // the popup: the popup is readied then, unseen.
  if (event.kind == TrayEventKind::enter ||
      (event.kind == TrayEventKind::click && event.button == MouseButton::left &&
       event.state == ButtonState::down)) {
    actions.prepare_popup();
    return;
  }
  // Only a left-button release goes on; double clicks, moves, leaves and other buttons end here.
  if (event.kind != TrayEventKind::click || event.button != MouseButton::left ||
      event.state != ButtonState::up) {
    return;
  }
  if (const std::optional<IconRect>& r = event.rect) {
    // The anchor is set before the show, so the popup opens next to this click; without a rect the
    // old anchor stays.
    actions.set_anchor(r->left + r->width * 0.5, r->top + r->height * 0.5);
  }
  if (actions.popup_visible()) {
    actions.hide_popup();
  } else {
    actions.show_popup();
  }
}

asio::awaitable<void> toggle_from_tray(app::App app) {
  // The state is read once, before the await, and the opposite is asked for.
  const bool on = app::engine_on(app);
  if (Result<void> applied = co_await app::apply_enabled(app, !on); !applied) {
    BM_WARN(log_target, "{}", applied.error().message());
  }
}

}  // namespace brindlemoor::shell
