#pragma once
// The logging facade: every record has a level, a target (the module path under "brindlemoor_lib"), the
// source file and line, and a message. With no logger installed, records go nowhere.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace brindlemoor::log {

enum class Level : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::string_view file;
  std::uint32_t line;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
};

// Installs the process-wide logger (not owned; it must outlive every record) or removes it with nullptr.
void set_logger(Logger* logger);
// Records above this level are never formatted. Trace (everything) until set.
void set_max_level(Level level);
Level max_level();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view file, std::uint32_t line,
           std::string_view message);

// Installs a logger for one scope and puts the previous one back.
class ScopedLogger {
 public:
  explicit ScopedLogger(Logger* logger);
  ~ScopedLogger();
  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

 private:
  Logger* previous_;
  Level previous_level_;
};

}  // namespace brindlemoor::log

#define BM_LOG(level, target, ...)                                                              \
  do {                                                                                          \
    if (::brindlemoor::log::enabled(level, target))                                             \
      ::brindlemoor::log::write(level, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
  } while (0)

#define BM_ERROR(target, ...) BM_LOG(::brindlemoor::log::Level::error, target, __VA_ARGS__)
#define BM_WARN(target, ...) BM_LOG(::brindlemoor::log::Level::warn, target, __VA_ARGS__)
#define BM_INFO(target, ...) BM_LOG(::brindlemoor::log::Level::info, target, __VA_ARGS__)
#define BM_DEBUG(target, ...) BM_LOG(::brindlemoor::log::Level::debug, target, __VA_ARGS__)
#define BM_TRACE(target, ...) BM_LOG(::brindlemoor::log::Level::trace, target, __VA_ARGS__)
