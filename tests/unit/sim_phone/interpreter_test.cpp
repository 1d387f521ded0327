// The shell's grammar and semantics: quoting, escapes, expansion, pipes,
// lists, exit statuses and redirects, as sh -c runs them on a phone.
#include "phone_fixture.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

namespace tessaro::sim::testing {
namespace {

// A command with its exact standard output and exit status, for the tests that compare output in
// full. Error output isn't compared; it is printed when the output differs, because it usually
// explains why.
struct Case {
    const char* command;
    const char* out;
    int status;
};

// Takes the phone and the sh() helper from PhoneTest. googletest creates a new fixture object per
// test, while the rows inside one test share its phone and so see the files of earlier rows.
class Interpreter : public PhoneTest {};

TEST_F(Interpreter, CommandTextsGiveTheShellsOutputAndStatus) {
    // The texts pass C++ escaping first: \\n reaches the shell as a backslash and n, for printf to
    // interpret, while \n is a real line break, as the here-documents need. A few results to
    // trace: printf repeats its format while words remain, so x y z w gives two lines; in sh -c
    // the first word after the script is $0, so $# is 1 for "name one"; (1 + 2) * 3 % 5 is 9 % 5 =
    // 4; and break 2 leaves both loops after "1x".
    const Case cases[] = {
        // quoting and escapes
        {"echo 'a  b' \"c  d\" e\\ \\ f", "a  b c  d e  f\n", 0},
        {"echo \"it's\" 'say \"hi\"' \\$HOME \"\\$HOME\" '$HOME'", "it's say \"hi\" $HOME $HOME $HOME\n", 0},
        {"echo a\\\nb", "ab\n", 0},
        {"echo \"\" | wc -c", "1\n", 0},
        {"printf '%s-%s\\n' x y z w", "x-y\nz-w\n", 0},
        {"printf '%-5s|%3d|%05.1f|%x|%%|%n\\n' ab 7 3.14159 255", "ab   |  7|003.1|ff|%|%n\n", 0},
        {"printf 'once\\n'", "once\n", 0},
        {"printf '\\101\\tB\\n'", "A\tB\n", 0},
        {"echo -n no-newline", "no-newline", 0},
        // variables, $?, field splitting and substitution
        {"X='1  2'; echo $X \"$X\"", "1 2 1  2\n", 0},
        {"false; echo $?; true; echo $?", "1\n0\n", 0},
        {"sh -c 'exit 7'; echo status=$?", "status=7\n", 0},
        {"echo \"model=$(getprop ro.product.model)\"", "model=SM_G973F\n", 0},
        {"echo `echo nested`", "nested\n", 0},
        {"A=1 B=2; echo ${A}${B}", "12\n", 0},
        // lists and and-or chains
        {"echo a; echo b", "a\nb\n", 0},
        {"false && echo no || echo yes", "yes\n", 0},
        {"true || echo skipped; echo after", "after\n", 0},
        {"false; exit 3; echo unreachable", "", 3},
        {"! false && echo negated", "negated\n", 0},
        {"(exit 4) ; echo $?", "4\n", 0},
        {"{ echo g1; echo g2; } | wc -l", "2\n", 0},
        // pipes: the status is the last stage's
        {"printf 'b\\na\\nc\\n' | sort | head -2", "a\nb\n", 0},
        {"echo hello | grep -q nothing", "", 1},
        {"false | true", "", 0},
        {"echo x | false", "", 1},
        // sh -c with its own words and positional parameters
        {"sh -c 'echo $0 $1 $#' name one", "name one 1\n", 0},
        {"sh -c \"echo inner; exit 2\" ; echo $?", "inner\n2\n", 0},
        // comments
        {"echo kept # echo dropped", "kept\n", 0},
        // compound commands
        {"if true; then echo y; else echo n; fi", "y\n", 0},
        {"if false; then echo y; elif true; then echo e; fi", "e\n", 0},
        {"if false; then echo y; fi", "", 0},
        {"if [ -d /sdcard ] && [ ! -e /sdcard/none ]; then echo dirs; fi", "dirs\n", 0},
        {"for i in a 'b c' d; do echo $i; done", "a\nb c\nd\n", 0},
        {"for i in 1 2 3 4; do if [ $i = 3 ]; then break; fi; echo $i; done", "1\n2\n", 0},
        {"for i in 1 2 3; do [ $i = 2 ] && continue; echo $i; done", "1\n3\n", 0},
        {"for a in 1 2; do for b in x y; do echo $a$b; break 2; done; done; echo out", "1x\nout\n", 0},
        {"sh -c 'for x; do echo $x; done' sh p q", "p\nq\n", 0},
        {"n=0; while [ $n -lt 3 ]; do n=$((n + 1)); done; echo $n", "3\n", 0},
        {"n=3; until [ $n -eq 0 ]; do echo $n; n=$(( n - 1 )); done", "3\n2\n1\n", 0},
        {"for i in 1 2; do echo $i; done | wc -l", "2\n", 0},
        {"case abc in a*) echo A;; *) echo other;; esac", "A\n", 0},
        {"x=hello.txt; case $x in *.png|*.jpg) echo img;; (*.txt) echo text;; esac", "text\n", 0},
        {"case abc in '*') echo star;; *) echo any; esac", "any\n", 0},
        {"case '*' in '*') echo star;; esac", "star\n", 0},
        {"case x in y) echo y;; esac; echo $?", "0\n", 0},
        // here-documents
        {"cat <<EOF\nhello $USER $((1 + 1))\nEOF\necho after", "hello shell 2\nafter\n", 0},
        {"cat <<'EOF'\n$HOME `x`\nEOF", "$HOME `x`\n", 0},
        {"cat <<-EOF | wc -l\n\tone\n\ttwo\n\tEOF", "2\n", 0},
        {"cat > /sdcard/s.sh <<EOF\necho from heredoc\nEOF\nsh /sdcard/s.sh", "from heredoc\n", 0},
        // arithmetic
        {"echo $(( (1 + 2) * 3 % 5 )) $((7 / 2)) $((1 << 4)) $((-3 + +1)) $((2 > 1 && 0 || 1))", "4 3 16 -2 1\n", 0},
        {"x=5; echo $((x * $x))", "25\n", 0},
    };
    // Failures don't stop the loop, so one run shows all the rows that differ, each with its
    // command.
    for (const auto& c : cases) {
        auto r = sh(c.command);
        EXPECT_EQ(r.out, c.out) << c.command << "\nstderr: " << r.err;
        EXPECT_EQ(r.status, c.status) << c.command;
    }
}

TEST_F(Interpreter, RedirectsRouteStreamsToTheRightPlace) {
    // These rows depend on their order. The first leaves two lines in r.txt, so the second finds
    // only "replaced" if > truncates the file. In the grep row the input file is missing, so the
    // command doesn't run and not even a count of 0 is printed. The last row has a redirect
    // without a command, which still creates the file.
    const Case cases[] = {
        {"echo one > /sdcard/r.txt; echo two >> /sdcard/r.txt; cat /sdcard/r.txt", "one\ntwo\n", 0},
        {"echo replaced > /sdcard/r.txt; cat < /sdcard/r.txt", "replaced\n", 0},
        {"cat /missing 2>&1", "cat: /missing: No such file or directory\n", 1},
        {"cat /missing 2>/dev/null; echo $?", "1\n", 0},
        // order matters: stderr joins the pipe only when 2>&1 comes first
        {"cat /missing 2>&1 >/dev/null | wc -l", "1\n", 0},
        {"cat /missing >/dev/null 2>&1 | wc -l", "0\n", 0},
        {"cd /sdcard && echo rel > rel.txt && cat /sdcard/rel.txt", "rel\n", 0},
        {"echo to-err >&2 2>/dev/null", "", 0},
        {"grep -c x < /sdcard/none.txt", "", 1},
        {"> /sdcard/empty.txt; wc -c /sdcard/empty.txt", "0 /sdcard/empty.txt\n", 0},
    };
    for (const auto& c : cases) {
        auto r = sh(c.command);
        EXPECT_EQ(r.out, c.out) << c.command << "\nstderr: " << r.err;
        EXPECT_EQ(r.status, c.status) << c.command;
    }
}

TEST_F(Interpreter, ErrorsAreReportedLikeThePhonesShell) {
    struct ErrorCase {
        const char* command;
        // Only a part of the message is matched, leaving its prefix free to change.
        const char* err_contains;
        int status;
    };
    // A command that can't be found gives 127, also when it is named by a path. Syntax errors,
    // failed redirects and a division by zero give 1. The unfinished compound commands must name
    // the word that is missing, such as 'fi' or 'done'.
    const ErrorCase cases[] = {
        {"nosuchtool --flag", "nosuchtool: inaccessible or not found", 127},
        {"echo 'unterminated", "syntax error", 1},
        {"echo a |", "syntax error", 1},
        {"&& echo a", "syntax error", 1},
        {"echo $(echo a", "syntax error", 1},
        {"echo hi > /tmp/x", "can't create /tmp/x: No such file or directory", 1},
        {"echo hi > /system/x", "can't create /system/x", 1},
        {"cat < /sdcard/absent", "can't open /sdcard/absent", 1},
        {"/data/local/tmp/script.sh", "inaccessible or not found", 127},
        {"echo $((1 / 0))", "division by zero", 1},
        {"if true; then echo x", "expected 'fi'", 1},
        {"for i in 1; echo $i; done", "expected 'do'", 1},
        {"while true; do echo x", "expected 'done'", 1},
        {"then echo x", "unexpected 'then'", 1},
        {"case x in y) echo y;;", "expected 'esac'", 1},
    };
    for (const auto& c : cases) {
        auto r = sh(c.command);
        // The search runs on error output alone; a message sent to standard output by mistake
        // would fail the row.
        EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << c.command << "\nstderr: " << r.err;
        EXPECT_EQ(r.status, c.status) << c.command;
    }
}

TEST_F(Interpreter, WildcardsMatchThePhonesFiles) {
    // The files are chosen for what must not match: a hidden name, another extension, and a second
    // folder for the pattern that spans directories.
    for (const char* f : {"/sdcard/Download/a.png", "/sdcard/Download/b.png", "/sdcard/Download/c.txt",
                          "/sdcard/Download/.hidden.png", "/sdcard/DCIM/x.png"})
        ASSERT_TRUE(phone.write_file(f, "x"));
    // Matches come out sorted by path, so DCIM precedes Download. A star skips names with a
    // leading dot, quotes make a pattern plain text, and a pattern without a match stays as
    // written. The rm row deletes a.png and b.png, so rows that need them must stand before it;
    // the later ones use only x.png and c.txt. Quoted $@ keeps 'p q' as one word.
    const Case cases[] = {
        {"echo /sdcard/Download/*.png", "/sdcard/Download/a.png /sdcard/Download/b.png\n", 0},
        {"cd /sdcard/Download && echo ?.*", "a.png b.png c.txt\n", 0},
        {"echo /sdcard/*/[ax].png", "/sdcard/DCIM/x.png /sdcard/Download/a.png\n", 0},
        {"echo '/sdcard/Download/*.png' \"*.txt\"", "/sdcard/Download/*.png *.txt\n", 0},
        {"echo /sdcard/Download/*.none", "/sdcard/Download/*.none\n", 0},
        {"rm /sdcard/Download/*.png && ls /sdcard/Download", "c.txt\n", 0},
        {"for f in /sdcard/DCIM/*; do echo $f; done", "/sdcard/DCIM/x.png\n", 0},
        {"sh -c 'for a in \"$@\"; do echo \"[$a]\"; done' sh 'p q' r", "[p q]\n[r]\n", 0},
        {"[ -f /sdcard/Download/c.txt ] && echo file", "file\n", 0},
    };
    for (const auto& c : cases) {
        auto r = sh(c.command);
        EXPECT_EQ(r.out, c.out) << c.command << "\nstderr: " << r.err;
        EXPECT_EQ(r.status, c.status) << c.command;
    }
}

TEST_F(Interpreter, ScriptsRunFromFilesAndStdin) {
    // The word after the script's path becomes $1, and the script's exit 5 becomes the status of
    // the sh that ran it.
    ASSERT_TRUE(phone.write_file("/data/local/tmp/s.sh", "echo from-file $1\nexit 5\n"));
    auto file = sh("sh /data/local/tmp/s.sh arg");
    EXPECT_EQ(file.out, "from-file arg\n");
    EXPECT_EQ(file.status, 5);

    // The second argument of sh() is the standard input. Without a script name the shell runs that
    // input as its script, and the final false makes the status 1.
    auto piped = sh("sh", "echo from-stdin; false");
    EXPECT_EQ(piped.out, "from-stdin\n");
    EXPECT_EQ(piped.status, 1);

    // The same input reaches an ordinary command unchanged.
    auto cat = sh("cat", "host bytes\n");
    EXPECT_EQ(cat.out, "host bytes\n");
}

TEST_F(Interpreter, AScriptThatRunsItselfStopsInsteadOfExhaustingTheStack) {
    // Each run starts the next before it ends, so the depth grows until the shell's own limit
    // stops it.
    ASSERT_TRUE(phone.write_file("/data/local/tmp/loop.sh", "sh /data/local/tmp/loop.sh\n"));
    auto r = sh("sh /data/local/tmp/loop.sh");
    // The exact status is left open; what counts is that the failure and its message make it from
    // the innermost shell out to the caller.
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("too many nested shells"), std::string::npos);
}

// Steps the io_context by hand, one handler at a time, to show that a busy script gives up its
// turn and can be stopped from outside.
TEST_F(Interpreter, AnEndlessLoopLetsOtherWorkRunAndEndsWhenCancelled) {
    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    ShellIo shell_io;
    // Stays empty until the shell has finished, so it serves as the sign that the loop is still
    // running.
    std::optional<int> status;
    // Binding the slot to the completion handler is what lets co_spawn pass the signal on to the
    // running coroutine.
    boost::asio::co_spawn(io, run_shell(phone, "while true; do :; done", shell_io),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, int s) { status = s; }));
    bool other_ran = false;
    // Queued after the shell on the same io_context, so it gets its turn only if the loop yields.
    boost::asio::post(io, [&] { other_ran = true; });
    // At most 1000 handlers, so a loop that yields but starves other work fails the test. The loop
    // stops as soon as the posted handler has run.
    for (int i = 0; i < 1000 && !other_ran; ++i) io.run_one();
    EXPECT_TRUE(other_ran);
    // The shell must not have ended by itself, or the cancellation below would prove nothing.
    EXPECT_FALSE(status);
    cancel.emit(boost::asio::cancellation_type::terminal);
    // Cancelling only asks: the coroutine needs further turns to notice the signal and unwind. The
    // limit makes a shell that ignores it fail instead of spinning forever.
    for (int i = 0; i < 100000 && !status; ++i) io.run_one();
    EXPECT_TRUE(status) << "the loop ends once its session is cancelled";
}

TEST_F(Interpreter, ATerminalSessionKeepsItsStateAndKnowsWhenALineIsUnfinished) {
    // One session for all the lines below; it carries the directory, the variables and the last
    // status from one to the next.
    ShellSession session;
    // Each line runs to its end on an io_context of its own, so whatever survives between lines
    // must be kept in the session or the phone. It returns only standard output.
    auto line = [&](const char* text) {
        boost::asio::io_context io;
        std::string out;
        ShellIo shell_io;
        shell_io.out = [&](std::string_view d) -> awaitable<void> {
            out.append(d);
            co_return;
        };
        // The future brings an exception from the shell back to the test through get(). io.run()
        // has to come first: nothing else drives the coroutine, and get() would wait forever.
        auto done = boost::asio::co_spawn(io, run_shell(phone, session, text, shell_io), boost::asio::use_future);
        io.run();
        done.get();
        return out;
    };
    line("cd /sdcard/Download");
    line("NAME=kept");
    line("false");
    // The echo must come directly after "false", since every command replaces $?. It prints 1, the
    // kept variable, and then the directory set three lines earlier.
    EXPECT_EQ(line("echo $? $NAME; pwd"), "1 kept\n/sdcard/Download\n");
    line("exit 3");
    // The exit only marks the session as ended; whoever owns the session has to ask for that and
    // stop sending lines.
    EXPECT_TRUE(session.exited());

    struct Case {
        const char* text;
        bool complete;
    };
    // Complete means that more text couldn't help, not that the text is valid. Open quotes, a
    // trailing | or && and unclosed compounds wait for another line, while "echo ) oops" is a
    // syntax error whatever follows and so counts as complete.
    const Case cases[] = {{"echo done", true},          {"echo 'open", false},      {"echo \"open", false},
                          {"if true; then", false},     {"for i in 1 2; do", false}, {"echo a |", false},
                          {"echo a &&", false},         {"echo $(ls", false},        {"echo ) oops", true},
                          {"case x in", false},         {"if true; then :; fi", true}};
    for (const auto& c : cases) EXPECT_EQ(shell_text_complete(c.text), c.complete) << c.text;
}

// Failed commands are logged like successful ones, in the order they ran.
TEST_F(Interpreter, EachSessionCommandIsLoggedWithItsExitCode) {
    sh("echo fine");
    sh("cat /nope");
    // Fatal, because the entries are indexed below. The count of two also shows that each sh()
    // call adds exactly one entry.
    ASSERT_EQ(phone.shell_log.size(), 2u);
    EXPECT_EQ(phone.shell_log[0].command, "echo fine");
    EXPECT_EQ(phone.shell_log[0].exit_code, 0);
    EXPECT_EQ(phone.shell_log[1].command, "cat /nope");
    EXPECT_EQ(phone.shell_log[1].exit_code, 1);
}

}  // namespace
}  // namespace tessaro::sim::testing
