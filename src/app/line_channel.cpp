/*
 * Writes lines under a lock and stops writing for good after the first failed write.
 */
#include "app/line_channel.h"

#include "sys/process.h"

namespace brindlemoor::app {

void LineWriter::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (failed_) return;
  if (sys::write_to_pipe(fd_, line)) return;
  failed_ = true;
  if (broken_) broken_();
}

}  // namespace brindlemoor::app
