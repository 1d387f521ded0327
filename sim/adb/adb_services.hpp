// The services a phone offers on an opened ADB stream: shell (raw and
// shell_v2), exec, the sync file service, the streamed package install,
// reboot, tcpip/usb (adbd's mode), and localabstract sockets registered on
// the phone.
#pragma once

#include "adb/service_request.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace tessaro::sim {
class Phone;
class SimStream;
}

namespace tessaro::sim::adb {

// Serves one stream until the service ends; closes the stream itself
// (localabstract streams pass to the socket's listener instead).
boost::asio::awaitable<void> run_service(Phone& phone, ServiceRequest request, std::shared_ptr<SimStream> stream);

// The sync service alone, for tests that drive it over any SimStream.
boost::asio::awaitable<void> run_sync_service(Phone& phone, std::shared_ptr<SimStream> stream);

}  // namespace tessaro::sim::adb
