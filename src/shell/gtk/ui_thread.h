#pragma once
// Posting work to the GTK main loop from any thread, telling whether the caller is on it, and weak
// references to the UI thread's objects for work that may run after they have gone.

#include <functional>
#include <memory>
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

// Hands out weak references to the object that holds it (a member, made with `this`), for callbacks and
// queued jobs that may run after the object has gone: they expire when it does. Lock them on the UI thread
// only, where the object also goes, so that it cannot go while a locked reference is in use.
template <class T>
class WeakAnchor {
 public:
  explicit WeakAnchor(T* self) : self_(self, [](T*) {}) {}
  WeakAnchor(const WeakAnchor&) = delete;
  WeakAnchor& operator=(const WeakAnchor&) = delete;

  std::weak_ptr<T> weak() const { return self_; }

 private:
  std::shared_ptr<T> self_;
};

}  // namespace brindlemoor::shell::gtk
