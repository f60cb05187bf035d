/*
 * FakeToolkit owns one FakeDesktop and one FakeTray, and the desktop owns a single FakeWindow
 * labelled "popup", so a test reaches every fake through one toolkit and reads results back from
 * public fields. Failures are injected by setting an optional error text or, for the tray, the
 * name of the step to fail. run calls the ready callback, then the while_running hook, then
 * returns the exit code the shell recorded. Work handed to run_on_ui waits in a queue until the
 * test runs it.
 */
#pragma once
// A desktop, a window, a tray and a toolkit that record what the shell asked of them, for tests without a
// display. Everything runs on the test's thread, which counts as the UI thread.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/desktop.h"
#include "shell/toolkit.h"
#include "shell/tray.h"

namespace brindlemoor::shell::testing {

// show, hide, set_focus, set_size and set_position append their name to calls before any failure
// is returned, so a failed step still shows in the record. visible and size change only on
// success. current_monitor is not recorded, so placement tests can expect calls to hold only
// window changes.
class FakeWindow final : public Window {
 public:
  const std::string& label() const override { return label_; }
  bool is_visible() const override { return visible; }
  Result<void> show() override {
    calls.push_back("show");
    if (show_error) return fail(ErrorKind::other, "cannot show");
    visible = true;
    return {};
  }
  Result<void> hide() override {
    calls.push_back("hide");
    visible = false;
    return {};
  }
  Result<void> set_focus() override {
    calls.push_back("focus");
    return {};
  }
  Result<void> set_size(std::uint32_t width, std::uint32_t height) override {
    calls.push_back("size");
    if (size_error) return fail(ErrorKind::other, *size_error);
    size = {width, height};
    return {};
  }
  Result<void> set_position(std::int32_t x, std::int32_t y) override {
    calls.push_back("position");
    position = {x, y};
    return {};
  }
  Result<std::optional<Monitor>> current_monitor() override {
    if (monitor_error) return fail(ErrorKind::other, *monitor_error);
    return monitor;
  }

  // Public so a test can rename the window and make FakeDesktop::window miss.
  std::string label_ = "popup";
  bool visible = false;
  bool show_error = false;
  std::optional<std::string> size_error;
  std::optional<std::string> monitor_error;
  std::optional<Monitor> monitor;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::optional<std::pair<std::int32_t, std::int32_t>> position;
  std::vector<std::string> calls;
};

class FakeDesktop final : public Desktop {
 public:
  // Finds only the one popup, and only under its exact label. After a test resets popup, every
  // lookup returns nullptr.
  Window* window(std::string_view label) override {
    return popup && popup->label() == label ? popup.get() : nullptr;
  }
  // Each queried point is kept, failure or not, so tests can check whether a point query happened.
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) override {
    points.push_back({x, y});
    if (point_error) return fail(ErrorKind::other, *point_error);
    return at_point;
  }
  bool on_ui_thread() const override { return true; }
  // Jobs are only queued. Nothing runs until the test takes them from queued and calls them.
  void run_on_ui(std::function<void()> job) override { queued.push_back(std::move(job)); }
  void emit(std::string_view label, std::string_view event, std::string payload) override {
    events.push_back({std::string(label), std::string(event), std::move(payload)});
  }
  // exit only records the code, and restart only sets the flag that FakeToolkit::restart_requested
  // reports.
  void exit(int code) override { exit_code = code; }
  void restart() override { restarted = true; }

  std::unique_ptr<FakeWindow> popup = std::make_unique<FakeWindow>();
  std::optional<Monitor> at_point;
  std::optional<std::string> point_error;
  std::vector<std::pair<double, double>> points;
  std::deque<std::function<void()>> queued;
  struct Event {
    std::string label, event, payload;
  };
  std::vector<Event> events;
  std::optional<int> exit_code;
  bool restarted = false;
};

// Keeps the byte count of the PNG it was made from, so set_picture can report which image was
// applied.
class FakePicture final : public Picture {
 public:
  explicit FakePicture(std::size_t size) : size(size) {}
  std::size_t size;
};

// fail_step names the one step to fail: "decode", "build", "picture", "tooltip" or "text". The
// call is recorded first. has_icon answers true only for "main" after a successful build and is
// not recorded.
class FakeTray final : public TrayBackend {
 public:
  Result<std::shared_ptr<const Picture>> decode_png(std::span<const std::uint8_t> png) override {
    calls.push_back("decode");
    if (fail_step == "decode") return fail(ErrorKind::other, "decode failed");
    return std::make_shared<FakePicture>(png.size());
  }
  Result<void> build(const TrayDefinition& d) override {
    calls.push_back("build");
    if (fail_step == "build") return fail(ErrorKind::other, "no tray");
    definition = d;
    icon = true;
    return {};
  }
  bool has_icon(std::string_view id) override { return icon && id == "main"; }
  Result<void> set_picture(std::string_view, std::shared_ptr<const Picture> p) override {
    calls.push_back("picture");
    if (fail_step == "picture") return fail(ErrorKind::other, "picture failed");
    // The cast holds only for pictures made by this fake's decode_png.
    picture_size = static_cast<const FakePicture&>(*p).size;
    return {};
  }
  Result<void> set_tooltip(std::string_view, std::string_view text) override {
    calls.push_back("tooltip");
    if (fail_step == "tooltip") return fail(ErrorKind::other, "tooltip failed");
    tooltip = text;
    return {};
  }
  Result<void> set_item_text(std::string_view id, std::string_view text) override {
    calls.push_back("text");
    if (fail_step == "text") return fail(ErrorKind::other, "text failed");
    item_texts[std::string(id)] = text;
    return {};
  }

  std::vector<std::string> calls;
  std::string fail_step;
  std::optional<TrayDefinition> definition;
  bool icon = false;
  std::size_t picture_size = 0;
  std::string tooltip;
  std::map<std::string, std::string> item_texts;
};

class FakeToolkit final : public Toolkit {
 public:
  Desktop& desktop() override { return desktop_; }
  TrayBackend& tray() override { return tray_; }
  Result<void> init() override {
    if (init_error) return fail(ErrorKind::other, *init_error);
    return {};
  }
  void set_handlers(ToolkitHandlers h) override { handlers = std::move(h); }
  // Returns ready's error unchanged if it fails. Otherwise it runs while_running in place of an
  // event loop and returns the code given to exit, or 0.
  Result<int> run(const AppContext&, std::function<Result<void>()> ready) override {
    if (Result<void> r = ready(); !r) return fail(r.error());
    if (while_running) while_running();
    return desktop_.exit_code.value_or(0);
  }
  bool restart_requested() const override { return desktop_.restarted; }

  FakeDesktop desktop_;
  FakeTray tray_;
  ToolkitHandlers handlers;
  std::optional<std::string> init_error;
  std::function<void()> while_running;
};

}  // namespace brindlemoor::shell::testing
