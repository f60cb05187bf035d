#pragma once
// The start of a program without a window (console mode, the privileged helper): the async runtime and a
// listener that turns the first of the signals that end the program into a watch. The program holds those
// signals back from its start (sys::HeldSignals), so one that comes while it starts waits for the listener
// instead of ending the process before the turn-off.

#include <asio/signal_set.hpp>
#include <initializer_list>
#include <memory>
#include <optional>

#include "rt/error.h"
#include "rt/runtime.h"
#include "rt/watch.h"
#include "sys/signals.h"

namespace brindlemoor::app {

class ProgramRuntime {
 public:
  // Starts the runtime, listens for `signals` and then lets the calling thread take what `held` kept back.
  // Without a listener (the signal set could not be made) the run counts as ended at once, as after a
  // signal. An error when the runtime's threads could not start.
  static Result<std::unique_ptr<ProgramRuntime>> start(sys::HeldSignals& held,
                                                       std::initializer_list<int> signals);

  ProgramRuntime(const ProgramRuntime&) = delete;
  ProgramRuntime& operator=(const ProgramRuntime&) = delete;
  // Stops the runtime's threads, then the listener, then the runtime itself.
  ~ProgramRuntime();

  rt::Runtime& runtime() { return *runtime_; }
  // Sends true when the run is to end; others (a broken pipe, say) may end it the same way.
  rt::WatchSender<bool>& end() { return end_; }
  rt::WatchReceiver<bool> ending() const { return end_.subscribe(); }

 private:
  explicit ProgramRuntime(std::unique_ptr<rt::Runtime> runtime);

  std::unique_ptr<rt::Runtime> runtime_;
  rt::WatchSender<bool> end_;
  std::optional<asio::signal_set> signals_;
};

}  // namespace brindlemoor::app
