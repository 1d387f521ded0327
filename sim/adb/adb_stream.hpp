// One ADB stream (OPEN … CLSE) on the phone side, offered to the phone's
// services as a SimStream: reads return the host's WRTE payloads, writes are
// cut to the host's max payload and each waits for the host's OKAY.
#pragma once

#include "adb/notifier.hpp"
#include "phone/sim_stream.hpp"

#include <cstdint>
#include <deque>
#include <memory>

namespace tessaro::sim::adb {

class AdbConnection;

class AdbStream : public SimStream, public std::enable_shared_from_this<AdbStream> {
public:
    AdbStream(std::shared_ptr<AdbConnection> connection, std::uint32_t local_id, std::uint32_t remote_id);

    awaitable<std::optional<std::string>> read() override;
    awaitable<bool> write(std::string_view data) override;
    void close() override;
    bool closed() const override { return closed_; }

    std::uint32_t local_id() const { return local_id_; }
    std::uint32_t remote_id() const { return remote_id_; }

    // Called by the connection.
    void on_data(std::string data);
    void on_ack();
    void on_remote_close();

private:
    std::shared_ptr<AdbConnection> connection_;  // reset once closed, which breaks the cycle
    std::uint32_t local_id_;
    std::uint32_t remote_id_;
    std::deque<std::string> incoming_;
    bool closed_ = false;
    bool ack_pending_ = false;
    bool writing_ = false;  // one write at a time keeps the chunks of stdout and stderr whole
    Notifier readable_;
    Notifier writable_;
};

}  // namespace tessaro::sim::adb
