#pragma once
// Reading what a child process writes into a pipe, without hanging a test when it never comes.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace brindlemoor::testing {

// Reads `fd` until `done` holds for the text read so far, the writer closes the pipe, or nothing comes for
// `quiet`; gives everything read.
inline std::string read_pipe(int fd, const std::function<bool(std::string_view)>& done = {},
                             std::chrono::milliseconds quiet = std::chrono::seconds(20)) {
  std::string text;
  char buffer[256];
  while (!done || !done(text)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace brindlemoor::testing
