// Short names for the Boost.Asio coroutine types the whole program uses.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessaro::core {

namespace asio = boost::asio;

template <class T = void>
using awaitable = asio::awaitable<T>;

using Executor = asio::any_io_executor;

using asio::use_awaitable;

}  // namespace tessaro::core
