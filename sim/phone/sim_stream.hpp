// A bidirectional byte stream between a simulated phone and the adb host:
// the transport implements it for localabstract connections and shell stdio,
// the phone's services (scrcpy server, shell) read and write through it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tessaro::sim {

template <typename T>
using awaitable = boost::asio::awaitable<T>;

class SimStream {
public:
    virtual ~SimStream() = default;

    // The next chunk the host sent; nullopt once the stream is closed.
    virtual awaitable<std::optional<std::string>> read() = 0;

    // Resolves when the peer acknowledged the bytes; false when closed.
    virtual awaitable<bool> write(std::string_view data) = 0;

    virtual void close() = 0;
    virtual bool closed() const = 0;
};

}  // namespace tessaro::sim
