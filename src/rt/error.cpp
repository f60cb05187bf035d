/*
 * Maps errno values to ErrorKind and builds Error values. os formats the system text together with
 * the code and keeps the code. from routes system-category, generic-category and Asio
 * system-category codes through os. context prefixes a phrase while keeping the kind and the code.
 */
#include "rt/error.h"

#include <fmt/format.h>

#include <asio/error.hpp>
#include <cerrno>
#include <cstring>

namespace brindlemoor {

ErrorKind kind_of_os_code(int code) {
  switch (code) {
    case ENOENT:
    case ENODEV:
    case ESRCH:
    case ENXIO:
      return ErrorKind::not_found;
    case EACCES:
    case EPERM:
      return ErrorKind::permission_denied;
    case EEXIST:
      return ErrorKind::already_exists;
    case ETIMEDOUT:
      return ErrorKind::timed_out;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return ErrorKind::network_unreachable;
    case EADDRNOTAVAIL:
      return ErrorKind::address_not_available;
    case ECONNREFUSED:
      return ErrorKind::connection_refused;
    case ECONNRESET:
    case EPIPE:
      return ErrorKind::connection_reset;
    case EINVAL:
      return ErrorKind::invalid_input;
    case EOPNOTSUPP:
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
      return ErrorKind::unsupported;
    case ECANCELED:
      return ErrorKind::cancelled;
    // Any errno not listed, such as ENOMEM, becomes other.
    default:
      return ErrorKind::other;
  }
}

Error Error::os(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  Error error(kind_of_os_code(code), fmt::format("{} (os error {})", text, code));
  error.os_code_ = code;
  return error;
}

Error Error::last_os() {
  return os(errno);
}

Error Error::from(const std::error_code& ec) {
  // Standalone Asio reports socket errors in a system category of its own.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
      ec.category() == asio::error::get_system_category()) {
    return os(ec.value());
  }
  // Codes of any other category get kind other, os_code 0 and the category's own message.
  return Error(ErrorKind::other, ec.message());
}

Error Error::context(std::string_view phrase) const {
  // context("connect") on "Connection refused (os error 111)" gives "connect failed: Connection
  // refused (os error 111)", still connection_refused with code 111.
  Error error(kind_, fmt::format("{} failed: {}", phrase, message_));
  error.os_code_ = os_code_;
  return error;
}

}  // namespace brindlemoor
