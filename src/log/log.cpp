/*
 * Keeps one installed logger and a maximum level in process-wide atomics: `enabled` checks the
 * level, then asks the logger; `write` hands a `Record` to the logger, or drops it when none is
 * installed.
 */
#include "log/log.h"

namespace brindlemoor::log {
namespace {

// The facade is process-wide by nature: the one place every module's records go.
std::atomic<Logger*> g_logger{nullptr};
std::atomic<Level> g_max_level{Level::trace};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  // Reached only for a value outside the enum's five.
  return "TRACE";
}

void set_logger(Logger* logger) {
  // Release pairs with the acquire loads in `enabled` and `write`, so they see a logger built
  // before it was installed.
  g_logger.store(logger, std::memory_order_release);
}
void set_max_level(Level level) {
  g_max_level.store(level, std::memory_order_relaxed);
}
Level max_level() {
  return g_max_level.load(std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target) {
  // A larger value is more verbose: at max `info`, `debug` (4) fails here.
  if (level > max_level()) return false;
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view file, std::uint32_t line,
           std::string_view message) {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) {
    logger->log(Record{level, target, message, file, line});
  }
}

ScopedLogger::ScopedLogger(Logger* logger)
    : previous_(g_logger.exchange(logger, std::memory_order_acq_rel)), previous_level_(max_level()) {}

// Level changes made within the scope are undone too.
ScopedLogger::~ScopedLogger() {
  set_max_level(previous_level_);
  set_logger(previous_);
}

}  // namespace brindlemoor::log
