#pragma once
// The two ends of the helper's pipes carry one message per line. Both read through a LineReader, which never
// holds more than its bound of a line, and both write through sys::write_to_pipe, whole lines at a time; the
// helper's replies come from several threads, so its end writes through a LineWriter.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace brindlemoor::app {

// What a LineReader hands on: a whole line without its newline, or word that a line was longer than the
// bound (its bytes are not kept).
struct ReadLine {
  std::string_view text;
  bool too_long = false;
};

// Cuts the bytes read from a pipe into lines of at most `longest` bytes.
class LineReader {
 public:
  explicit LineReader(std::size_t longest) : longest_(longest) {}

  // Takes the next bytes read and calls `on_line(ReadLine)` for each line they end; a line still arriving
  // waits for the next call. `on_line` returns false to stop reading: this returns false then, and the rest
  // of `bytes` is dropped.
  template <class OnLine>
  bool feed(std::string_view bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
      const std::size_t newline = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, newline);
      bytes = newline == std::string_view::npos ? std::string_view() : bytes.substr(newline + 1);
      if (!skipping_ && pending_.size() + piece.size() > longest_) {
        skipping_ = true;
        pending_.clear();
      }
      if (!skipping_) pending_.append(piece);
      if (newline == std::string_view::npos) break;
      const ReadLine line{skipping_ ? std::string_view() : std::string_view(pending_), skipping_};
      const bool go_on = on_line(line);
      pending_.clear();
      skipping_ = false;
      if (!go_on) return false;
    }
    return true;
  }

 private:
  std::size_t longest_;
  std::string pending_;
  bool skipping_ = false;  // inside a line that is already too long
};

// Whole lines to a pipe, one writer at a time. The first write that fails (the reader is gone) calls
// `broken`; later writes are not tried.
class LineWriter {
 public:
  LineWriter(int fd, std::function<void()> broken) : fd_(fd), broken_(std::move(broken)) {}

  void write(std::string_view line);

 private:
  std::mutex mutex_;
  int fd_;
  bool failed_ = false;
  std::function<void()> broken_;
};

}  // namespace brindlemoor::app
