#pragma once
// Objects the page refers to by a resource id between calls: an offered update and a downloaded package.
// The page closes them when it is done with them.

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "rt/error.h"
#include "update/updater.h"

namespace brindlemoor::update {

using Package = std::vector<std::uint8_t>;

class Resources {
 public:
  using Id = std::uint32_t;

  template <class T>
  Id add(std::shared_ptr<const T> value) {
    std::lock_guard lock(mutex_);
    const Id id = next_++;
    table_.emplace(id, std::move(value));
    return id;
  }

  // The object under `id` when it is one of type T.
  template <class T>
  Result<std::shared_ptr<const T>> get(Id id) const {
    std::lock_guard lock(mutex_);
    const auto found = table_.find(id);
    if (found == table_.end()) return invalid(id);
    const auto* value = std::get_if<std::shared_ptr<const T>>(&found->second);
    if (!value) return invalid(id);
    return *value;
  }

  Result<void> close(Id id) {
    std::lock_guard lock(mutex_);
    if (table_.erase(id) == 0) return invalid(id);
    return {};
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return table_.size();
  }

 private:
  static std::unexpected<Error> invalid(Id id) {
    return fail(ErrorKind::not_found, fmt::format("resource id {} is invalid", id));
  }

  using Value = std::variant<std::shared_ptr<const Update>, std::shared_ptr<const Package>>;
  mutable std::mutex mutex_;
  Id next_ = 1;
  std::map<Id, Value> table_;
};

}  // namespace brindlemoor::update
