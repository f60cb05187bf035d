#pragma once
// Contexts that one thread runs. Their handlers never run concurrently, so work on them needs no strand: a
// strand there would only add a queue, a lock and a hop through the scheduler to every completion. The
// runtime marks its single-threaded contexts; any other executor counts as possibly run by many threads.

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>

namespace brindlemoor::rt {

// Marks `context` as run by one thread for as long as it exists. Call before the context runs anything.
void mark_one_thread(asio::io_context& context);

// Whether `executor` belongs to a context marked as run by one thread.
bool runs_on_one_thread(const asio::any_io_executor& executor);

// An executor that runs the handlers given to it one at a time: `executor` itself when one thread runs it,
// else a new strand of it.
asio::any_io_executor serial_executor(const asio::any_io_executor& executor);

}  // namespace brindlemoor::rt
