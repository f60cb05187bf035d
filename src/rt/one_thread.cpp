#include "rt/one_thread.h"

#include <asio/strand.hpp>
#include <typeinfo>

namespace brindlemoor::rt {
namespace {

// The mark itself: a service that does nothing but exist in the context.
class OneThreadMark final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit OneThreadMark(asio::execution_context& context) : asio::execution_context::service(context) {}

 private:
  void shutdown() override {}
};

}  // namespace

void mark_one_thread(asio::io_context& context) {
  (void)asio::use_service<OneThreadMark>(context);
}

bool runs_on_one_thread(const asio::any_io_executor& executor) {
  // Asio 1.22's target() does not check the type it is asked for: compare the type first.
  if (executor.target_type() != typeid(asio::io_context::executor_type)) return false;
  const auto* io = executor.target<asio::io_context::executor_type>();
  return io != nullptr && asio::has_service<OneThreadMark>(io->context());
}

asio::any_io_executor serial_executor(const asio::any_io_executor& executor) {
  if (runs_on_one_thread(executor)) return executor;
  return asio::make_strand(executor);
}

}  // namespace brindlemoor::rt
