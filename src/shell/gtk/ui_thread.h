#pragma once
// Posting work to the GTK main loop from any thread, and telling whether the caller is on it.

#include <functional>
#include <thread>

namespace brindlemoor::shell::gtk {

class UiThread {
 public:
  void mark_current() { id_ = std::this_thread::get_id(); }
  bool is_current() const { return std::this_thread::get_id() == id_; }
  // Queues `job` on the default main context; never waits.
  static void post(std::function<void()> job);
  // Runs `job` now when on the UI thread, else queues it.
  void run(std::function<void()> job) const {
    if (is_current()) {
      job();
    } else {
      post(std::move(job));
    }
  }

 private:
  std::thread::id id_ = std::this_thread::get_id();
};

}  // namespace brindlemoor::shell::gtk
