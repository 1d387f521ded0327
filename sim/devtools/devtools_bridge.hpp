// A phone's Chrome DevTools endpoint: each connection to its
// localabstract:chrome_devtools_remote is piped to a headless Chromium's
// remote-debugging port, with a page of the phone's fixture loaded, so the
// DevTools exchange runs against the real protocol.
#pragma once

#include "core/process.hpp"
#include "phone/sim_stream.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tessaro::sim {

class Phone;
class PageServer;

// The page the browser shows: `fixtures/<serial>.html`, else
// `fixtures/default.html`, else a betting site with the balance beside a euro
// sign, the bookmaker and the user.
std::string devtools_page_html(const Phone& phone, const std::filesystem::path& fixtures);

// The port Chromium wrote to DevToolsActivePort (first line); nullopt until then.
std::optional<unsigned short> read_devtools_port(const std::filesystem::path& user_data_dir);

class DevToolsBridge {
public:
    DevToolsBridge(boost::asio::any_io_executor ex, Phone& phone, std::filesystem::path fixtures);
    // Ends the browser and the helpers it left behind.
    ~DevToolsBridge();

    // Writes the page and starts Chromium; the error text when it cannot start.
    std::string start();
    // Pipes one DevTools connection to the browser (waits for it to listen).
    void accept(std::shared_ptr<SimStream> stream);

private:
    awaitable<void> launch_browser(core::ProcessOptions options, std::shared_ptr<bool> alive);

    boost::asio::any_io_executor ex_;
    Phone& phone_;
    std::filesystem::path fixtures_;
    std::filesystem::path user_data_dir_;
    std::unique_ptr<PageServer> page_server_;  // the page the browser shows
    std::shared_ptr<core::LineProcess> browser_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessaro::sim
