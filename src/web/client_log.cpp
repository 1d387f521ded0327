// Reading and bounding the dashboard's log lines; see client_log.hpp.
#include "web/client_log.hpp"

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "web/form_data.hpp"

namespace tessaro::web {

namespace {

// Cut at a character boundary, so a cut line is still valid UTF-8.
std::string bounded(std::string text, std::size_t limit) {
  // Text of exactly `limit` bytes passes whole. A cut text can end up longer than `limit`, since
  // the marker is added after the cut: its 6 bytes let a message reach 2006.
  if (text.size() <= limit) return text;
  // `text[cut]` is the first byte to be dropped. With limit 64 and a two-byte character at 63 and
  // 64, that byte is a continuation, so the cut moves back to 63 and drops the character whole.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + " […]";
}

std::string text_member(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<ClientLogLine> parse_client_log(std::string_view body) {
  const nlohmann::json parsed = request_json(body);
  if (!parsed.is_object()) return std::nullopt;
  const std::string message = core::trim(text_member(parsed, "message"));
  if (message.empty()) return std::nullopt;
  ClientLogLine line;
  const std::string level = text_member(parsed, "level");
  if (level == "warn") line.level = logging::LogLevel::WARN;
  else if (level == "error") line.level = logging::LogLevel::ERROR;
  else if (level == "success") line.level = logging::LogLevel::SUCCESS;
  line.message = "[CLIENT] " + bounded(message, CLIENT_LOG_MAX_MESSAGE);
  line.serial = bounded(core::trim(text_member(parsed, "serial")), CLIENT_LOG_MAX_SERIAL);
  return line;
}

// Windows start at the first line after the last one ended, not at fixed times. Of 25 lines in one
// window 20 pass and 5 are refused; the next window's first line gets `dropped` = 5.
bool ClientLogLimiter::admit(Clock::time_point now, std::size_t& dropped) {
  dropped = 0;
  if (used_ == 0 || now - window_start_ >= CLIENT_LOG_WINDOW) {
    window_start_ = now;
    used_ = 0;
    dropped = refused_;
    refused_ = 0;
  }
  if (used_ >= CLIENT_LOG_BURST) {
    ++refused_;
    return false;
  }
  ++used_;
  return true;
}

}  // namespace tessaro::web
