/*
 * Builds the async runtime, then arms a signal listener whose first delivery sets the end watch;
 * the destructor takes them down again.
 */
#include "app/program_runtime.h"

#include <exception>
#include <utility>

namespace brindlemoor::app {

ProgramRuntime::ProgramRuntime(std::unique_ptr<rt::Runtime> runtime)
    : runtime_(std::move(runtime)), end_(rt::watch<bool>(false).first) {}

Result<std::unique_ptr<ProgramRuntime>> ProgramRuntime::start(sys::HeldSignals& held,
                                                              std::initializer_list<int> signals) {
  std::unique_ptr<rt::Runtime> runtime;
  try {
    runtime = std::make_unique<rt::Runtime>();
  } catch (const std::exception& e) {
    return fail(ErrorKind::other, e.what());
  }
  std::unique_ptr<ProgramRuntime> program(new ProgramRuntime(std::move(runtime)));
  // The first signal ends the run; later ones are swallowed while it winds down.
  try {
    program->signals_.emplace(program->runtime_->context());
    for (int signal : signals) program->signals_->add(signal);
    // A wait that ends with an error code, such as when the set is cancelled, sends nothing.
    program->signals_->async_wait([&end = program->end_](const std::error_code& ec, int) {
      if (!ec) end.send(true);
    });
    // Released only after async_wait is armed, so a signal held back during start reaches the
    // listener.
    held.release();
  } catch (const std::exception&) {
    program->end_.send(true);
  }
  return program;
}

ProgramRuntime::~ProgramRuntime() {
  runtime_->stop();
  signals_.reset();
  runtime_.reset();
}

}  // namespace brindlemoor::app
