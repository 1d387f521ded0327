// The screen-dump searches: position beside the euro sign, keywords, any
// currency amount, the user name, and the simulated farm's dump fixtures.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "balances/screen_dump.hpp"
#include "balance_fixtures.hpp"

namespace tessaro::balances {
namespace {

using test::fixture;

std::string node(const std::string& text, const std::string& bounds, const std::string& package = "com.example.app") {
  return "<node index=\"0\" text=\"" + text + "\" resource-id=\"\" class=\"android.widget.TextView\" package=\"" +
         package + "\" content-desc=\"\" bounds=\"" + bounds + "\" />";
}

std::string dump_of(const std::vector<std::string>& nodes) {
  std::string out = "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"0\">";
  for (const auto& n : nodes) out += n;
  return out + "</hierarchy>";
}

TEST(SaldoFromPosition, TakesTheNearestAmountOnTheEuroSignsRowOnly) {
  const std::string euro = node("€", "[100,500][130,540]");
  EXPECT_EQ(saldo_from_position(dump_of({euro, node("1.234,56", "[140,505][260,535]")})), "1234.56");
  EXPECT_EQ(saldo_from_position(dump_of({euro, node("1.234,56", "[140,600][260,640]")})), std::nullopt);
  // Left of the sign does not count; of two on the row the nearer wins.
  EXPECT_EQ(saldo_from_position(dump_of({node("9,99", "[10,505][90,535]"), euro, node("7,00", "[400,505][500,535]"),
                                         node("3,50", "[200,505][300,535]")})),
            "3.50");
  // The sign's own text with decimals comes first.
  EXPECT_EQ(saldo_from_position(dump_of({node("€ 12,30", "[100,500][230,540]"), node("99,00", "[240,505][300,535]")})),
            "12.30");
  // "EUR" counts as the sign; nodes without bounds are no nodes.
  EXPECT_EQ(saldo_from_position(dump_of({node("EUR", "[100,500][130,540]"), "<node text=\"5,00\" />",
                                         node("8,25", "[400,505][500,535]")})),
            "8.25");
}

TEST(ReadDump, KeywordLooksAtTheTextAndTheNextTwo) {
  EXPECT_EQ(read_dump(dump_of({node("Saldo", "[0,0][10,10]"), node("Oggi", "[0,20][10,30]"),
                               node("25,00", "[0,40][10,50]")}))
                .saldo,
            "25.00");
  EXPECT_EQ(read_dump(dump_of({node("Saldo", "[0,0][10,10]"), node("Oggi", "[0,20][10,30]"),
                               node("Ieri", "[0,40][10,50]"), node("25,00", "[0,60][10,70]")}))
                .saldo,
            std::nullopt);
  // Without keyword or sign position, any currency amount.
  EXPECT_EQ(read_dump(dump_of({node("Vincita", "[0,0][10,10]"), node("Premio 40 EUR", "[0,20][10,30]")})).saldo,
            "40.00");
}

TEST(ReadDump, UserNameFromGreetingOrTheTextAfterAUserWord) {
  EXPECT_EQ(read_dump(dump_of({node("Ciao mario_88", "[0,0][10,10]")})).username, "mario_88");
  // The text after "Account" is a balance line: no name from that pair.
  EXPECT_EQ(read_dump(dump_of({node("Account", "[0,0][10,10]"), node("Saldo disponibile", "[0,20][10,30]")})).username,
            "");
  EXPECT_EQ(read_dump(dump_of({node("Account", "[0,0][10,10]"), node("Saldo disponibile", "[0,20][10,30]"),
                               node("Utente", "[0,40][10,50]"), node(" luca.b ", "[0,60][10,70]")}))
                .username,
            "luca.b");
}

TEST(ReadDump, BookmakerFromTheMostFrequentPackage) {
  const auto reading = read_dump(dump_of({node("a", "[0,0][1,1]", "com.android.systemui"),
                                          node("b", "[0,0][1,1]", "it.snai.sport"),
                                          node("c", "[0,0][1,1]", "it.snai.sport")}));
  EXPECT_EQ(reading.bookmaker, "SNAI");
}

TEST(HierarchyOf, CutsWhatUiautomatorPrintsAroundTheDump) {
  EXPECT_EQ(hierarchy_of("<?xml?><hierarchy rotation=\"0\"></hierarchy>UI hierchary dumped to: /dev/stdout\n"),
            "<hierarchy rotation=\"0\"></hierarchy>");
  EXPECT_EQ(hierarchy_of("ERROR: null root node returned by UiTestAutomationBridge.\n"), "");
  EXPECT_EQ(hierarchy_of("</hierarchy><hierarchy"), "");
}

// The farm's fixtures must show what the integration tests expect of them.
TEST(FarmFixtures, DumpsReadAsDescribed) {
  const auto sisal = read_dump(fixture("phone-2.xml"));
  EXPECT_EQ(sisal.saldo, "1250.00");  // beside the sign, not the bonus on the next row
  EXPECT_EQ(sisal.bookmaker, "Sisal");
  EXPECT_EQ(sisal.username, "giulia_r");
  const auto goldbet = read_dump(fixture("phone-4.xml"));
  EXPECT_EQ(goldbet.saldo, "310.75");  // by keyword, no currency mark
  EXPECT_EQ(goldbet.bookmaker, "Goldbet");
  EXPECT_EQ(goldbet.username, "marco.v");
  EXPECT_EQ(read_dump(fixture("phone-5.xml")).saldo, std::nullopt);
}

}  // namespace
}  // namespace tessaro::balances
