// The Windows command line must split back (CommandLineToArgvW / MSVC
// runtime rules) into exactly the arguments given: quotes and backslashes
// are where naive quoting corrupts arguments.
#include <gtest/gtest.h>

#include "platform/win32/command_line_quote.hpp"

namespace tessaro::platform::win32 {
namespace {

struct Case {
  const char* arg;
  const char* quoted;
};

TEST(CommandLineQuote, QuotesOnlyWhatTheSplitterWouldOtherwiseChange) {
  const Case cases[] = {
      {"plain", "plain"},
      {R"(C:\tools\adb.exe)", R"(C:\tools\adb.exe)"},  // backslashes alone are literal
      {"", R"("")"},                                    // an empty argument must still count
      {"with space", R"("with space")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(quote"inside)", R"("quote\"inside")"},        // no blank, but the quote must survive
      {R"("already quoted")", R"("\"already quoted\"")"},
      {R"(C:\Program Files\x\)", R"("C:\Program Files\x\\")"},  // a trailing backslash would eat the closing quote
      {R"(a\"b)", R"("a\\\"b")"},                                // backslash before a quote: doubled, plus one
      {R"(a\\b c)", R"("a\\b c")"},                              // backslashes not before a quote stay single
      {"Name='adb.exe'", "Name='adb.exe'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_argument(c.arg), c.quoted) << "argument: " << c.arg;
}

TEST(CommandLineQuote, JoinsQuotedArgumentsWithSingleSpaces) {
  EXPECT_EQ(join_command_line({"taskkill", "/F", "/FI", "PARENT eq 42"}), R"(taskkill /F /FI "PARENT eq 42")");
  EXPECT_EQ(join_command_line({"adb", "", "x"}), R"(adb "" x)");
}

}  // namespace
}  // namespace tessaro::platform::win32
