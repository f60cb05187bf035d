#pragma once
// The completion tokens `as_tuple` and `deferred` under the names the code uses, on every Asio it builds
// with. They began in asio::experimental and later moved to asio itself; the newer releases keep the
// experimental names only for deprecated use, which this build turns off (ASIO_NO_DEPRECATED). Debian 12
// carries an Asio from before the move, Debian 13 one from after it.

#if __has_include(<asio/as_tuple.hpp>)
#include <asio/as_tuple.hpp>
#include <asio/experimental/as_tuple.hpp>
#if defined(ASIO_NO_DEPRECATED)
namespace asio::experimental {
using asio::as_tuple;
using asio::as_tuple_t;
}  // namespace asio::experimental
#endif
#else
#include <asio/experimental/as_tuple.hpp>
#endif

#if __has_include(<asio/deferred.hpp>)
#include <asio/deferred.hpp>
#include <asio/experimental/deferred.hpp>
#if defined(ASIO_NO_DEPRECATED)
namespace asio::experimental {
using asio::deferred;
using asio::deferred_t;
}  // namespace asio::experimental
#endif
#else
#include <asio/experimental/deferred.hpp>
#endif
