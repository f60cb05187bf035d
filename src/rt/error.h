#pragma once
// The error value every fallible operation returns: a kind that callers can branch on and a display text.
// Operating-system errors display as "{system message} (os error {code})".

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace brindlemoor {

enum class ErrorKind : std::uint8_t {
  other,
  not_found,
  permission_denied,
  already_exists,
  timed_out,
  network_unreachable,
  address_not_available,
  connection_refused,
  connection_reset,
  invalid_input,
  unsupported,
  cancelled,
};

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // An operating-system error from errno (or a Windows status code on Windows).
  static Error os(int code);
  // errno at the moment of the call.
  static Error last_os();
  // From a std::error_code (Asio reports through these); system-category codes become OS errors.
  static Error from(const std::error_code& ec);

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The OS code when this is an OS error, else 0.
  int os_code() const { return os_code_; }

  // "{context} failed: {message}", keeping kind and code.
  Error context(std::string_view phrase) const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_;
  std::string message_;
  int os_code_ = 0;
};

ErrorKind kind_of_os_code(int code);

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

}  // namespace brindlemoor
