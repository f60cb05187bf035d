#pragma once
// The async runtime's handle for a device that is read and written as a stream of bytes or packets (the
// virtual adapter's queues). The one place that names the platform's kind of it, so that the headers that
// hold one stay the same on every platform.

#if defined(_WIN32)
#include <asio/windows/stream_handle.hpp>
#else
#include <asio/posix/stream_descriptor.hpp>
#endif

namespace brindlemoor::sys {

#if defined(_WIN32)
using StreamHandle = asio::windows::stream_handle;
#else
using StreamHandle = asio::posix::stream_descriptor;
#endif

}  // namespace brindlemoor::sys
