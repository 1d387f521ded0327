// Serves a phone's fixture page over plain HTTP on 127.0.0.1, so that the
// headless browser shows it the way a phone's Chrome shows a betting site:
// an http(s) page under the site's host name (the browser maps every host
// name to this machine), not a file:// page without one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace tessaro::sim {

// The host name a fixture page asks for with <meta name="sim-site"
// content="www.snai.test">; "www.betvittoria.test" without one.
std::string fixture_page_site(std::string_view html);

class PageServer {
public:
    // Listens at once; every GET gets `html`.
    PageServer(boost::asio::any_io_executor ex, std::string html);
    ~PageServer();  // stops listening; open exchanges end by themselves
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    unsigned short port() const { return port_; }

private:
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    unsigned short port_ = 0;
};

}  // namespace tessaro::sim
