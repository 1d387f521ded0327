// Parameter values reach the phone's shell as exactly one word.
#include <gtest/gtest.h>

#include "automation/shell_quote.hpp"

namespace tessaro::automation {
namespace {

TEST(ShellQuote, SafeWordsStayBareAndEverythingElseIsOneQuotedWord) {
  struct Case {
    const char* value;
    const char* quoted;
  };
  // Single quotes stop the shell from expanding anything inside. A single quote cannot stand
  // within them, so it's closes the word, adds "'" and opens it again. The empty value needs '' or
  // the argument would vanish, and non-ASCII letters are quoted too.
  const Case cases[] = {
      {"", "''"},
      {"com.android.chrome", "com.android.chrome"},
      {"user@host:/a,b+c=d%e-f_g", "user@host:/a,b+c=d%e-f_g"},
      {"com.app name", "'com.app name'"},
      {"it's", "'it'\"'\"'s'"},
      {"'", "''\"'\"''"},
      {"$(reboot)", "'$(reboot)'"},
      {"a;reboot", "'a;reboot'"},
      {"a|b&c>d", "'a|b&c>d'"},
      {"*", "'*'"},
      {"tab\there", "'tab\there'"},
      {"città", "'città'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.value), c.quoted) << c.value;
}

TEST(FillTemplate, EveryPlaceholderIsReplacedByTheQuotedValue) {
  // The quotes come from the filling itself, so a template must not put its own around a
  // placeholder.
  EXPECT_EQ(fill_template("pm grant {pacchetto} android.permission.CAMERA", {{"pacchetto", "com.a b"}}),
            "pm grant 'com.a b' android.permission.CAMERA");
  // The same name may occur more than once.
  EXPECT_EQ(fill_template("x {p} y {p}", {{"p", "1"}}), "x 1 y 1");
  // A value holding a placeholder is not filled again.
  EXPECT_EQ(fill_template("a {p} {q}", {{"p", "{q}"}, {"q", "z"}}), "a '{q}' z");
  // No parameters and no placeholders: the text passes through unchanged.
  EXPECT_EQ(fill_template("logcat -c", {}), "logcat -c");
}

}  // namespace
}  // namespace tessaro::automation
