// The bookmaker table; its order decides when several keys match.
#include "balances/bookmakers.hpp"

#include <array>
#include <utility>

#include "core/json_text.hpp"

namespace tessaro::balances {

namespace {

// Maps a text to a bookmaker's display name by substring search over a fixed table. Keys have to
// be in lower case, because the text is lowered before the search. Rows are tried from the top.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> BOOKMAKERS{{
    {"bet365", "Bet365"},         {"snai", "SNAI"},
    {"eurobet", "Eurobet"},       {"goldbet", "Goldbet"},
    {"planetwin", "PlanetWin365"}, {"sisal", "Sisal"},
    {"lottomatica", "Lottomatica"}, {"betflag", "Betflag"},
    {"betfair", "Betfair"},       {"starcasino", "StarCasino"},
    {"williamhill", "William Hill"}, {"bwin", "Bwin"},
    {"pokerstars", "PokerStars"}, {"888", "888"},
    {"unibet", "Unibet"},         {"betway", "Betway"},
    {"leovegas", "LeoVegas"},     {"admiral", "AdmiralBet"},
    {"betsson", "Betsson"},       {"daznbet", "DaznBet"},
    {"netbet", "NetBet"},         {"fantasyteam", "FantasyTeam"},
    {"betclic", "Betclic"},       {"novibet", "Novibet"},
    {"stake", "Stake"},
}};

}  // namespace

std::string bookmaker_from_package(std::string_view text) {
  const std::string lower = core::to_lower(text);
  for (const auto& [key, name] : BOOKMAKERS) {
    // The key may sit anywhere in the text: "com.Planetwin.app" is lowered, contains "planetwin"
    // and gives "PlanetWin365". A short key such as "888" also matches inside a longer number.
    if (lower.find(key) != std::string::npos) return std::string(name);
  }
  return {};
}

}  // namespace tessaro::balances
