// Entries of the other PCs' adb servers and their checks.
#include "config/adb_servers.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tessaro::config {

nlohmann::ordered_json AdbServerEntry::to_json() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  if (!address.empty()) j["address"] = address;
  if (!ssh.empty()) j["ssh"] = ssh;
  if (trusted) j["trusted"] = true;
  return j;
}

nlohmann::ordered_json adb_servers_to_json(const std::vector<AdbServerEntry>& servers) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& server : servers) list.push_back(server.to_json());
  return list;
}

std::optional<HostPort> split_host_port(const std::string& address) {
  HostPort out;
  std::string port_text;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string::npos) return std::nullopt;
    out.host = address.substr(1, close - 1);
    if (close + 1 < address.size()) {
      if (address[close + 1] != ':') return std::nullopt;
      port_text = address.substr(close + 2);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    const auto colon = address.rfind(':');
    if (colon != std::string::npos && address.find(':') != colon) return std::nullopt;  // bare IPv6: use brackets
    out.host = address.substr(0, colon);
    if (colon != std::string::npos) {
      port_text = address.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
  }
  if (out.host.empty()) return std::nullopt;
  for (unsigned char c : out.host)
    if (std::isspace(c) || c == '/' || c == '@') return std::nullopt;
  if (!port_text.empty()) {
    int port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 65535)
      return std::nullopt;
    out.port = port;
  }
  return out;
}

bool is_private_address(const std::string& host) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 100 && (b[1] & 0xc0) == 64) || b[0] == 127 || (b[0] == 169 && b[1] == 254);
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return is_private_address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string());
  const auto b = v6.to_bytes();
  return v6.is_loopback() || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

bool valid_pc_name(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

namespace {

// "user@host" or "host", optionally "…:PORT"; nothing that ssh could read as
// an option or that a shell would split.
bool valid_ssh_target(const std::string& target) {
  if (target.empty() || target.size() > 255 || target.front() == '-') return false;
  return std::all_of(target.begin(), target.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '@' || c == ':' || c == '[' || c == ']';
  });
}

std::string entry_error(const nlohmann::json& item, std::size_t index, AdbServerEntry& out) {
  const std::string where = fmt::format("adb_servers[{}]", index);
  if (!item.is_object()) return where + ": atteso un oggetto {\"name\", \"address\"} o {\"name\", \"ssh\"}";
  auto text = [&](const char* key, std::string& target) -> std::string {
    auto it = item.find(key);
    if (it == item.end() || it->is_null()) return {};
    if (!it->is_string()) return fmt::format("{}.{}: atteso un testo", where, key);
    target = it->get<std::string>();
    return {};
  };
  if (auto e = text("name", out.name); !e.empty()) return e;
  if (auto e = text("address", out.address); !e.empty()) return e;
  if (auto e = text("ssh", out.ssh); !e.empty()) return e;
  if (auto it = item.find("trusted"); it != item.end() && !it->is_null()) {
    if (!it->is_boolean()) return where + ".trusted: atteso un valore booleano (true o false)";
    out.trusted = it->get<bool>();
  }
  if (!valid_pc_name(out.name))
    return fmt::format("{}.name: \"{}\" non valido (1-32 caratteri tra lettere, cifre, '-', '_' e '.')", where,
                       out.name);
  if (out.address.empty() == out.ssh.empty())
    return fmt::format("{} ({}): indicare \"address\" oppure \"ssh\", uno dei due", where, out.name);
  if (!out.ssh.empty()) {
    if (!valid_ssh_target(out.ssh)) return fmt::format("{}.ssh: \"{}\" non valido (utente@host)", where, out.ssh);
    return {};
  }
  const auto split = split_host_port(out.address);
  if (!split) return fmt::format("{}.address: \"{}\" non valido (host:porta)", where, out.address);
  // A name cannot be checked against the ranges without resolving it, so it
  // counts as outside them.
  if (!out.trusted && !is_private_address(split->host))
    return fmt::format(
        "{}.address: {} non è un indirizzo di rete privata: il protocollo del server adb non ha autenticazione, "
        "chiunque raggiunga quella porta controlla i telefoni. Usa una rete privata, \"ssh\", oppure "
        "\"trusted\": true",
        where, out.address);
  return {};
}

}  // namespace

AdbServersParse adb_servers_from_json(const nlohmann::json& list) {
  AdbServersParse parsed;
  if (list.is_null()) return parsed;
  if (!list.is_array()) {
    parsed.error = "campo adb_servers: attesa una lista";
    return parsed;
  }
  std::set<std::string> names;
  for (std::size_t i = 0; i < list.size(); ++i) {
    AdbServerEntry entry;
    if (auto error = entry_error(list[i], i, entry); !error.empty()) {
      parsed.error = "campo " + error;
      parsed.servers.clear();
      return parsed;
    }
    if (!names.insert(entry.name).second) {
      parsed.error = fmt::format("campo adb_servers[{}].name: \"{}\" ripetuto", i, entry.name);
      parsed.servers.clear();
      return parsed;
    }
    parsed.servers.push_back(std::move(entry));
  }
  return parsed;
}

}  // namespace tessaro::config
