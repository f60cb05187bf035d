/*
 * Stores each log record under a mutex so tests can read them back or look for an exact level,
 * target and message match; enabled() accepts everything, so nothing is filtered before log(), and
 * the constructor hands the object to its log::ScopedLogger member.
 */
#pragma once
// A logger for tests: keeps every record it is given, thread-safe.

#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace brindlemoor::testing {

struct CapturedRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class CaptureLogger final : public log::Logger {
 public:
  CaptureLogger() : scope_(this) {}

  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    // Copies target and message into owned strings, so stored records do not depend on the Record
    // passed in.
    records_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }

  std::vector<CapturedRecord> records() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so callers can read it while other threads keep
    // logging.
    return records_;
  }

  bool contains(log::Level level, std::string_view target, std::string_view message) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_) {
      if (r.level == level && r.target == target && r.message == message) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
  // Declared last, so it is constructed after the mutex and records and destroyed before them.
  log::ScopedLogger scope_;
};

}  // namespace brindlemoor::testing
