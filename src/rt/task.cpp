/*
 * Turns the exception that ended a spawned task into an Error. An operation_aborted system_error
 * means the task was cancelled and is not logged; every other exception is logged and mapped to an
 * Error.
 */
#include "rt/task.h"

#include <system_error>

namespace brindlemoor::rt::detail {

Error error_of_exception(std::exception_ptr e) {
  try {
    // Rethrowing is how the exception's type is found.
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    if (err.code() == asio::error::operation_aborted)
      return Error(ErrorKind::cancelled, "task was cancelled");
    BM_ERROR("brindlemoor_lib::rt", "task ended with an error: {}", err.what());
    return Error::from(err.code());
  } catch (const std::exception& err) {
    BM_ERROR("brindlemoor_lib::rt", "task ended with an error: {}", err.what());
    return Error(ErrorKind::other, err.what());
  } catch (...) {
    BM_ERROR("brindlemoor_lib::rt", "task ended with an unknown error");
    return Error(ErrorKind::other, "task ended with an unknown error");
  }
}

}  // namespace brindlemoor::rt::detail
