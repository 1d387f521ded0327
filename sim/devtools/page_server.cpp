// The fixture page over HTTP; see page_server.hpp.
#include "devtools/page_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/regex.hpp>
#include <fmt/format.h>

namespace tessaro::sim {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Serves one exchange per connection: it reads up to the blank line that ends the headers, then
// sends the page whatever the method or path was. The shared page text stays valid even if the
// PageServer is gone by then.
asio::awaitable<void> answer(tcp::socket socket, std::shared_ptr<const std::string> html) {
    asio::streambuf head;
    auto [read_error, n] = co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    // The length is in bytes, not characters: a euro sign in UTF-8 counts as 3.
    std::string reply = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
        "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
        html->size());
    reply += *html;
    co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

// Holds its own reference to the acceptor, so the object outlives the PageServer until the pending
// accept has returned its error.
asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const std::string> html) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) break;  // closed by the destructor
        asio::co_spawn(acceptor->get_executor(), answer(std::move(socket), html), asio::detached);
    }
}

}  // namespace

std::string fixture_page_site(std::string_view html) {
    // The "re" delimiter is needed because the pattern itself contains a quote after a
    // parenthesis, which would end a plain raw string. The tag matches in any letter case, but
    // only with name before content and with double quotes.
    static const boost::regex meta(R"re(<meta\s+name="sim-site"\s+content="([^"]+)")re", boost::regex::icase);
    boost::match_results<std::string_view::const_iterator> m;
    if (boost::regex_search(html.begin(), html.end(), m, meta)) return m.str(1);
    return "www.betvittoria.test";
}

// Port 0 asks the system for a free port, which is read back so that callers can put it in an
// address. A failure to bind throws.
PageServer::PageServer(asio::any_io_executor ex, std::string html)
    : acceptor_(std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(ex, serve(acceptor_, std::make_shared<const std::string>(std::move(html))), asio::detached);
}

PageServer::~PageServer() {
    boost::system::error_code ec;
    acceptor_->close(ec);
}

}  // namespace tessaro::sim
