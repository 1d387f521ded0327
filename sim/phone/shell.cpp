// The shell's executor: expands words, applies redirects, runs pipelines and
// and-or chains over the simulated tools, and records each session command
// (with the injected faults) in the phone's shell log.
#include "phone/shell.hpp"

#include "phone/arithmetic.hpp"
#include "phone/glob.hpp"
#include "phone/phone.hpp"
#include "phone/phone_files.hpp"
#include "phone/shell_parser.hpp"
#include "phone/shell_tools.hpp"

#include "core/task.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <stdexcept>

namespace tessaro::sim {

namespace shell {

namespace {

// Runs shell text against a simulated phone. run_shell logs the command, applies the configured
// faults and passes the text to run_script, which parses it and walks the tree with an Executor:
// lists, and-or chains, pipelines, then single commands, whose words are expanded and whose
// redirects are applied before a tool is looked up and called. Output and input travel as
// callables in Streams, which redirects and pipes replace. The ShellState is shared by reference
// and carries variables, the last status and the exit, break and continue flags; subshells and
// command substitutions work on a copy.
constexpr int MAX_DEPTH = 24;
// No text the shell holds (a variable, a pipe's buffer) grows past this, so
// that `x=$x$x` in a loop fails like a phone out of memory instead of taking
// the simulator down.
constexpr std::size_t MAX_TEXT = 16u << 20;
constexpr const char* SH = "/system/bin/sh";

using StdinReader = std::function<awaitable<std::string>()>;

// Copied freely: a command changes its own copy for redirects while the caller's streams stay as
// they were.
struct Streams {
    Writer out, err;
    StdinReader in;
};

Writer discard() {
    return [](std::string_view) -> awaitable<void> { co_return; };
}

StdinReader fixed_input(std::string data) {
    // The text sits behind a shared pointer so that copies of the reader drain the same input: the
    // first read takes it all and later reads get an empty string.
    auto shared = std::make_shared<std::string>(std::move(data));
    return [shared]() -> awaitable<std::string> { co_return std::exchange(*shared, std::string()); };
}

// A word that cannot be expanded ($(( 1 / 0 ))): the command does not run.
struct ExpansionError {
    // Printed by run_command after the shell's name. The type is not a std::exception, so the
    // handler around a tool call in run_command_unchecked does not take it for a failure of the
    // tool.
    std::string message;
};

using core::is_cancellation;

// Walks one parsed list. It holds references only, so the phone and the state must outlive it.
class Executor {
public:
    Executor(Phone& phone, ShellState& state, ShellIo* host_io) : phone_(phone), st_(state), host_io_(host_io) {}

    awaitable<int> run_list(const List& list, const Streams& io) {
        for (const auto& item : list.items) {
            if (interrupted()) break;
            // Stored after each item so that $? in the next one sees it; an empty list returns the
            // status that was already there.
            st_.status = co_await run_and_or(item, io);
        }
        co_return st_.status;
    }

private:
    Phone& phone_;
    ShellState& st_;
    ShellIo* host_io_;

    awaitable<int> run_and_or(const AndOr& chain, const Streams& io) {
        // A chain must hold at least one pipeline; links[i] joins pipelines[i] and pipelines[i +
        // 1].
        int status = co_await run_pipeline(chain.pipelines[0], io);
        st_.status = status;
        for (std::size_t i = 0; i < chain.links.size() && !interrupted(); ++i) {
            bool run = chain.links[i] == AndOr::Link::And ? status == 0 : status != 0;
            // A skipped pipeline leaves the status alone, so in `false && a || b` the 1 from false
            // skips a and then lets b run.
            if (!run) continue;
            status = co_await run_pipeline(chain.pipelines[i + 1], io);
            st_.status = status;
        }
        co_return status;
    }

    // Runs the stages one after another, not side by side: a stage must finish before the next one
    // reads its collected output. The status is that of the last stage.
    awaitable<int> run_pipeline(const Pipeline& pipeline, const Streams& io) {
        int status = 0;
        StdinReader input = io.in;
        const std::size_t n = pipeline.commands.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (i + 1 < n) {
                auto buffer = std::make_shared<std::string>();
                Writer to_buffer = [buffer](std::string_view data) -> awaitable<void> {
                    // Checked before appending, so the buffer stays within MAX_TEXT. The writing
                    // command fails, and the next stage still receives what was collected up to
                    // then.
                    if (buffer->size() + data.size() > MAX_TEXT) throw ExpansionError{"pipe: out of memory"};
                    buffer->append(data);
                    co_return;
                };
                const Streams stage{to_buffer, io.err, input};
                status = co_await run_command(pipeline.commands[i], stage);
                input = [buffer]() -> awaitable<std::string> { co_return std::exchange(*buffer, std::string()); };
                st_.exiting = false;  // exit inside a pipeline stage ends only that stage
            } else {
                const Streams stage{io.out, io.err, input};
                status = co_await run_command(pipeline.commands[i], stage);
            }
        }
        if (pipeline.negated) status = status == 0 ? 1 : 0;
        co_return status;
    }

    // exit, break or continue cut the current list short.
    bool interrupted() const { return st_.exiting || st_.break_levels > 0 || st_.continuing; }

    // Gives the text of a parameter or variable, and an empty string when it is unset.
    std::string variable(const std::string& name) const {
        if (name == "?") return std::to_string(st_.status);
        if (name == "$") return std::to_string(4000 + static_cast<int>(st_.depth));
        // positional[0] holds the shell's own name, so {"sh", "a", "b"} counts as 2.
        if (name == "#") return std::to_string(st_.positional.empty() ? 0 : st_.positional.size() - 1);
        // Joins the parameters with spaces; a quoted "$@" is split into fields by expand_fields
        // and does not come here.
        if (name == "@" || name == "*") {
            std::string joined;
            for (std::size_t i = 1; i < st_.positional.size(); ++i) joined += (i > 1 ? " " : "") + st_.positional[i];
            return joined;
        }
        if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) {
            std::size_t index = std::stoul(name);
            return index < st_.positional.size() ? st_.positional[index] : std::string();
        }
        auto it = st_.vars.find(name);
        return it == st_.vars.end() ? std::string() : it->second;
    }

    std::string arithmetic(const std::string& expression) const {
        auto result = evaluate_arithmetic(expression, [this](const std::string& name) { return variable(name); });
        if (!result.value) throw ExpansionError{expression + ": " + result.error};
        return std::to_string(*result.value);
    }

    // Runs the text in a copy of the state, so its assignments and its exit do not reach this
    // shell; only the status is copied back. The copy also carries the depth, so nested
    // substitutions run into MAX_DEPTH. Trailing newlines are cut from the captured output.
    awaitable<std::string> substitute(const std::string& text, const Streams& io) {
        std::string captured;
        Writer capture = [&captured](std::string_view data) -> awaitable<void> {
            if (captured.size() + data.size() > MAX_TEXT) throw ExpansionError{"command substitution: out of memory"};
            captured.append(data);
            co_return;
        };
        ShellState inner = st_;
        inner.exiting = false;
        const StdinReader no_input = fixed_input({});
        st_.status = co_await run_script(phone_, inner, text, capture, io.err, no_input, host_io_);
        while (!captured.empty() && captured.back() == '\n') captured.pop_back();
        co_return captured;
    }

    // Expands a word into fields: unquoted expansions split at blanks, "$@"
    // gives one field per parameter, and unquoted wildcards match phone files
    // when glob is set.
    awaitable<std::vector<std::string>> expand(const Word& word, const Streams& io, bool glob = true) {
        auto fields = co_await expand_fields(word, io);
        std::vector<std::string> out;
        for (auto& field : fields) {
            // Assignments, case subjects and redirect targets arrive with glob off and keep their
            // wildcard characters as plain text.
            if (!glob) {
                out.push_back(std::move(field.text));
                continue;
            }
            auto matches = expand_glob(phone_, st_.cwd, field);
            out.insert(out.end(), std::make_move_iterator(matches.begin()), std::make_move_iterator(matches.end()));
        }
        co_return out;
    }

    // The fields of a word before pathname expansion, with their wildcard masks.
    awaitable<std::vector<GlobField>> expand_fields(const Word& word, const Streams& io) {
        std::vector<GlobField> fields;
        GlobField current;
        // Tells an empty field from no field: "" in quotes must give an empty argument, while an
        // unset unquoted variable must give none.
        bool has_field = false;
        auto append = [&](const std::string& text, bool active) {
            if (current.text.size() + text.size() > MAX_TEXT) throw ExpansionError{"out of memory"};
            current.text += text;
            // The mask holds one flag for each byte of the text, so both must grow together.
            current.active.insert(current.active.end(), text.size(), active);
        };
        auto finish_field = [&] {
            fields.push_back(std::exchange(current, GlobField{}));
            has_field = false;
        };
        for (const auto& part : word.parts) {
            if (part.kind == WordPart::Kind::Literal) {
                append(part.text, !part.quoted);
                has_field = has_field || part.quoted || !part.text.empty();
                continue;
            }
            // Must come before the general variable case, which would join the parameters. Text
            // around it sticks to the outer ones: "x$@y" with a and b gives xa and by, and without
            // parameters "$@" alone gives no field.
            if (part.kind == WordPart::Kind::Variable && part.text == "@" && part.quoted) {
                for (std::size_t i = 1; i < st_.positional.size(); ++i) {
                    if (i > 1) finish_field();
                    append(st_.positional[i], false);
                    has_field = true;
                }
                continue;
            }
            // (one co_await per statement: g++ 12 mis-destroys temporaries of ?: around co_await)
            std::string value;
            if (part.kind == WordPart::Kind::Variable) value = variable(part.text);
            else if (part.kind == WordPart::Kind::Arithmetic) value = arithmetic(part.text);
            else value = co_await substitute(part.text, io);
            if (part.quoted) {
                append(value, false);
                has_field = true;
                continue;
            }
            // Field splitting: each run of non-blanks joins the current field.
            std::size_t at = 0;
            // With x set to "a b", the word pre${x}post gives prea and bpost: the blank ends the
            // field that pre began, and post joins the one still open.
            while (at < value.size()) {
                std::size_t blank = value.find_first_of(" \t\n", at);
                if (blank == at) {
                    // Only an open field is closed, so leading blanks and runs of blanks make no
                    // empty fields.
                    if (has_field) finish_field();
                    ++at;
                    continue;
                }
                if (blank == std::string::npos) blank = value.size();
                // Marked active because wildcards that come from an unquoted expansion still match
                // files.
                append(value.substr(at, blank - at), true);
                has_field = true;
                at = blank;
            }
        }
        if (has_field) finish_field();
        co_return fields;
    }

    // A case pattern: one field, wildcards only where unquoted.
    awaitable<GlobField> expand_pattern(const Word& word, const Streams& io) {
        auto fields = co_await expand_fields(word, io);
        GlobField joined;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i) {
                joined.text += ' ';
                // The joining space is inactive but needs its flag, or the mask would shift
                // against the text that follows.
                joined.active.push_back(false);
            }
            joined.text += fields[i].text;
            joined.active.insert(joined.active.end(), fields[i].active.begin(), fields[i].active.end());
        }
        co_return joined;
    }

    // Expands a word to a single string, for places that take one text and not a list of
    // arguments.
    awaitable<std::string> expand_joined(const Word& word, const Streams& io) {
        auto fields = co_await expand(word, io, false);
        std::string joined;
        for (std::size_t i = 0; i < fields.size(); ++i) joined += (i ? " " : "") + fields[i];
        co_return joined;
    }

    // Applies the command's redirects to io; false (with the message written)
    // when a file cannot be opened, as sh reports it.
    awaitable<bool> apply_redirects(const std::vector<Redirect>& redirects, Streams& io) {
        // Redirects apply from left to right, each on the result of the ones before: `>f 2>&1`
        // sends both outputs to f, while `2>&1 >f` leaves errors on the old output.
        for (const auto& r : redirects) {
            if (r.op == Redirect::Op::HereDoc) {
                auto fields = co_await expand_fields(*r.here_body, io);
                std::string text;
                for (const auto& f : fields) text += f.text;
                if (r.fd == 0) io.in = fixed_input(std::move(text));
                continue;
            }
            if (r.op == Redirect::Op::Dup) {
                if (r.fd == 0) continue;
                Writer source = r.dup_fd == 1 ? io.out : r.dup_fd == 2 ? io.err : discard();
                if (r.fd == 1) io.out = source;
                if (r.fd == 2) io.err = source;
                continue;
            }
            std::string target = co_await expand_joined(r.target, io);
            std::string path = normalize_phone_path(st_.cwd, target);
            if (r.op == Redirect::Op::In) {
                if (path == "/dev/null" || path == "/dev/zero") {
                    io.in = fixed_input({});
                    continue;
                }
                auto read = read_phone_file(phone_, path);
                if (!read.data) {
                    // Uses the error stream as redirected so far, so in `cmd 2>log <missing` the
                    // message lands in log.
                    co_await io.err(std::string(SH) + ": can't open " + target + ": " + read.error + "\n");
                    co_return false;
                }
                // The file's content is read whole at this point, so later writes to the file do
                // not change what the command reads.
                if (r.fd == 0) io.in = fixed_input(std::move(*read.data));
                continue;
            }
            Writer sink;
            if (path == "/dev/null") {
                sink = discard();
            } else if (path == "/dev/stdout") {
                sink = io.out;
            } else if (path == "/dev/stderr") {
                sink = io.err;
            } else {
                // An empty write opens the file before the command runs: it creates or empties it,
                // or keeps its content for an append, and a refusal shows up now.
                auto created = write_phone_file(phone_, path, "", r.op == Redirect::Op::Append);
                if (!created.ok) {
                    co_await io.err(std::string(SH) + ": can't create " + target + ": " + created.error + "\n");
                    co_return false;
                }
                Phone* phone = &phone_;
                // Captures the phone pointer and the path by value because the sink is used after
                // this function has returned.
                sink = [phone, path](std::string_view data) -> awaitable<void> {
                    // Appends even for a plain `>`, since the file was emptied on opening and each
                    // further chunk must follow the last.
                    auto written = write_phone_file(*phone, path, data, true);
                    // The tool sees its write fail, as with a full disk on a phone.
                    if (!written.ok) throw std::runtime_error("write error: " + written.error);
                    co_return;
                };
            }
            if (r.fd == 1) io.out = sink;
            else if (r.fd == 2) io.err = sink;
        }
        co_return true;
    }

    // Lets the other phones' work run between the rounds of a loop, so that
    // `while true; do :; done` cannot freeze the simulator.
    static awaitable<void> yield() {
        // Posting puts the rest of this coroutine behind the work already queued on the executor.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }

    // Leaves a loop round; true when the loop itself ends.
    bool end_of_round() {
        if (st_.exiting) return true;
        st_.continuing = false;
        if (st_.break_levels > 0) {
            // With `break 2` the inner loop takes the count from 2 to 1 and ends; the remaining 1
            // cuts the outer body short, and the outer loop takes it to 0 and ends as well.
            --st_.break_levels;
            return true;
        }
        return false;
    }

    awaitable<int> run_compound(const Command& cmd, const Streams& io) {
        int status = 0;
        if (cmd.kind == Command::Kind::Case) {
            const std::string subject = co_await expand_joined(cmd.for_words[0], io);
            // The first matching arm wins, and the patterns of later arms are then not even
            // expanded.
            for (std::size_t arm = 0; arm < cmd.case_patterns.size(); ++arm) {
                for (const auto& pattern_word : cmd.case_patterns[arm]) {
                    GlobField pattern = co_await expand_pattern(pattern_word, io);
                    if (glob_match(pattern.text, pattern.active, 0, subject, false))
                        co_return co_await run_list(*cmd.bodies[arm], io);
                }
            }
            co_return 0;
        }
        if (cmd.kind == Command::Kind::If) {
            // conditions[i] belongs to bodies[i], so an if with elif branches is tried in order.
            for (std::size_t i = 0; i < cmd.conditions.size(); ++i) {
                int condition = co_await run_list(*cmd.conditions[i], io);
                if (interrupted()) co_return condition;
                if (condition == 0) co_return co_await run_list(*cmd.bodies[i], io);
            }
            if (cmd.else_body) co_return co_await run_list(*cmd.else_body, io);
            co_return 0;
        }
        ++st_.loop_depth;
        if (cmd.kind == Command::Kind::For) {
            std::vector<std::string> items;
            // Without `in` the loop goes over the positional parameters, leaving out the shell's
            // name at index 0. The items are collected before the first round, so the body cannot
            // change them.
            if (cmd.for_has_in) {
                for (const auto& word : cmd.for_words) {
                    auto fields = co_await expand(word, io);
                    items.insert(items.end(), fields.begin(), fields.end());
                }
            } else if (st_.positional.size() > 1) {
                items.assign(st_.positional.begin() + 1, st_.positional.end());
            }
            for (const auto& item : items) {
                co_await yield();
                st_.vars[cmd.for_variable] = item;
                status = co_await run_list(*cmd.bodies[0], io);
                if (end_of_round()) break;
            }
        } else {
            for (;;) {
                co_await yield();
                int condition = co_await run_list(*cmd.conditions[0], io);
                if (interrupted()) {
                    // A break in the condition has to spend its level here, or it would end the
                    // enclosing loop too.
                    end_of_round();
                    break;
                }
                // A while loop ends when the condition is not 0, the other kind when it is 0: for
                // a while loop with condition 1 the comparison is false != true, so it breaks.
                if ((condition == 0) != (cmd.kind == Command::Kind::While)) break;
                status = co_await run_list(*cmd.bodies[0], io);
                if (end_of_round()) break;
            }
        }
        --st_.loop_depth;
        co_return status;
    }

    // Turns a failed expansion into a message and status 1, so the rest of the list goes on. The
    // message is written after the handler because co_await is not allowed inside a catch block,
    // and it goes to the streams given, not the redirected ones.
    awaitable<int> run_command(const Command& cmd, const Streams& given) {
        std::string failure;
        try {
            co_return co_await run_command_unchecked(cmd, given);
        } catch (const ExpansionError& e) {
            failure = e.message;
        }
        co_await given.err(std::string(SH) + ": " + failure + "\n");
        co_return 1;
    }

    awaitable<int> run_command_unchecked(const Command& cmd, const Streams& given) {
        // A copy, so redirects end with this command.
        Streams io = given;
        if (cmd.kind != Command::Kind::Simple && cmd.kind != Command::Kind::Group) {
            // Applied once around the whole construct, so a loop with `>f` empties f once and not
            // in every round.
            const bool redirected = co_await apply_redirects(cmd.redirects, io);
            if (!redirected) co_return 1;
            co_return co_await run_compound(cmd, io);
        }
        if (cmd.group) {
            const bool redirected = co_await apply_redirects(cmd.redirects, io);
            if (!redirected) co_return 1;
            if (!cmd.subshell) co_return co_await run_list(*cmd.group, io);
            // A subshell works on a copied state, so its variables and its exit stay inside; only
            // its status comes out. A group without subshell shares the state.
            ShellState copy = st_;
            Executor inner(phone_, copy, host_io_);
            co_return co_await inner.run_list(*cmd.group, io);
        }
        std::vector<std::string> argv;
        for (const auto& word : cmd.words) {
            // One word may give no argument or several, so argv can end up empty even though words
            // were written.
            auto fields = co_await expand(word, io);
            argv.insert(argv.end(), fields.begin(), fields.end());
        }
        std::map<std::string, std::string> env;
        // Collected apart from the shell's variables: `x=1 tool` gives x to that tool alone, and
        // only a command without arguments stores it below.
        for (const auto& [name, value] : cmd.assignments) env[name] = co_await expand_joined(value, io);
        const bool redirected = co_await apply_redirects(cmd.redirects, io);
        if (!redirected) co_return 1;
        if (argv.empty()) {
            for (auto& [name, value] : env) st_.vars[name] = value;
            co_return cmd.words.empty() ? 0 : st_.status;
        }
        std::string name = argv[0];
        // Known tools may be called by full path: /system/bin/ls becomes ls. A further slash, as
        // in /system/bin/a/ls, leaves the name whole.
        for (const char* dir : {"/system/bin/", "/system/xbin/", "/vendor/bin/", "/bin/", "/sbin/"}) {
            std::string_view d(dir);
            if (name.size() > d.size() && name.compare(0, d.size(), d) == 0 && name.find('/', d.size()) == std::string::npos)
                name = name.substr(d.size());
        }
        const auto& table = tools();
        auto tool = table.find(name);
        if (tool == table.end() || name.find('/') != std::string::npos) {
            // A path to an existing file gives 126, while a missing path or an unknown bare name
            // gives 127.
            bool exists = name.find('/') != std::string::npos &&
                          phone_path_exists(phone_, normalize_phone_path(st_.cwd, name));
            const std::string text_out = std::string(SH) + ": " + argv[0] +
                            (exists ? ": can't execute: Permission denied\n" : ": inaccessible or not found\n");
            co_await io.err(text_out);
            co_return exists ? 126 : 127;
        }
        // emplace does not overwrite, so the command's own assignments win over shell variables of
        // the same name.
        for (const auto& [k, v] : st_.vars) env.emplace(k, v);
        ToolCall call{phone_, st_, std::move(argv), std::move(env), io.out, io.err, io.in, host_io_};
        std::string failure;
        try {
            co_return co_await tool->second(call);
        } catch (const std::exception& e) {
            // Cancellation must pass through, or a cancelled script would carry on with its next
            // command as after an ordinary failure.
            if (is_cancellation(e)) throw;
            failure = e.what();
        }
        // name is a separate copy, still usable after argv was moved into the call.
        co_await io.err(name + ": " + failure + "\n");
        co_return 1;
    }
};

}  // namespace

std::string ToolCall::path(std::string_view arg) const { return normalize_phone_path(state.cwd, arg); }

const ToolTable& tools() {
    // Built on the first call and then shared unchanged by all phones and shells.
    static const ToolTable table = [] {
        ToolTable t;
        add_builtin_tools(t);
        add_file_tools(t);
        add_input_tools(t);
        add_system_tools(t);
        add_dumpsys_tools(t);
        add_package_tools(t);
        add_ui_tools(t);
        return t;
    }();
    return table;
}

awaitable<int> run_script(Phone& phone, ShellState& state, std::string_view text, const Writer& out, const Writer& err,
                          const std::function<awaitable<std::string>()>& read_stdin, ShellIo* host_io) {
    // Stops a script that keeps starting itself or nests substitutions without end before the
    // host's resources run out.
    if (state.depth >= MAX_DEPTH) {
        co_await err(std::string(SH) + ": too many nested shells\n");
        co_return 1;
    }
    // The whole text is parsed before anything runs, so a syntax error at the end means that not
    // even the first command is executed.
    ParseResult parsed = parse(text);
    if (!parsed.list) {
        co_await err(std::string(SH) + ": " + parsed.error + "\n");
        co_return 1;
    }
    ++state.depth;
    Executor executor(phone, state, host_io);
    const Streams streams{out, err, read_stdin};
    int status = co_await executor.run_list(*parsed.list, streams);
    --state.depth;
    co_return status;
}

}  // namespace shell

namespace {

bool starts_with_prefix(std::string_view text, std::string_view prefix) {
    // A lone * matches every command, while an empty prefix matches none. The comparison is plain
    // text, so the prefix ls also matches lsof.
    if (prefix == "*") return true;
    return !prefix.empty() && text.substr(0, prefix.size()) == prefix;
}

// Reads the host's stdin once, as a whole; later readers get nothing.
std::function<awaitable<std::string>()> host_stdin(ShellIo& io) {
    // Shared because the reader is copied along the streams, and all copies must agree that the
    // input was taken.
    auto done = std::make_shared<bool>(false);
    return [&io, done]() -> awaitable<std::string> {
        std::string all;
        if (*done || !io.in) co_return all;
        *done = true;
        while (auto chunk = co_await io.in()) all += *chunk;
        co_return all;
    };
}

// A new shell's variables, as adbd starts sh for the shell user.
shell::ShellState fresh_state(const Phone& phone) {
    shell::ShellState state;
    state.vars = {{"PATH", "/product/bin:/apex/com.android.runtime/bin:/system/bin:/system/xbin:/vendor/bin"},
                  {"HOME", "/"},
                  {"USER", "shell"},
                  {"HOSTNAME", phone.profile.device},
                  {"ANDROID_DATA", "/data"},
                  {"ANDROID_ROOT", "/system"},
                  {"EXTERNAL_STORAGE", "/sdcard"},
                  {"TMPDIR", "/data/local/tmp"}};
    // The shell's name is $0. Having an entry here also marks the state as set up, which run_shell
    // checks.
    state.positional = {"/system/bin/sh"};
    return state;
}

}  // namespace

ShellSession::ShellSession() : state_(std::make_unique<shell::ShellState>()) {}
// Defaulted here because deleting through the unique_ptr needs the complete ShellState type.
ShellSession::~ShellSession() = default;
bool ShellSession::exited() const { return state_->exiting; }

bool shell_text_complete(std::string_view text) {
    auto parsed = shell::parse(text);
    // Text with a real syntax error counts as complete, so that a caller runs it and gets the
    // message instead of waiting for more input.
    return parsed.list || !parsed.incomplete;
}

awaitable<int> run_shell(Phone& phone, std::string_view command_text, ShellIo& io) {
    // The session lives for this one command, so variables and working directory do not carry over
    // to the next call.
    ShellSession session;
    co_return co_await run_shell(phone, session, command_text, io);
}

awaitable<int> run_shell(Phone& phone, ShellSession& session, std::string_view command_text, ShellIo& io) {
    // An owned copy: trimmed is a view into it and is used again after the waits below.
    std::string text(command_text);
    std::size_t first = text.find_first_not_of(" \t\r\n");
    std::string_view trimmed = first == std::string::npos ? std::string_view() : std::string_view(text).substr(first);

    const std::uint64_t id = phone.next_shell_id++;
    // The exit code stays -1 while the command runs, and also if it ends by an exception.
    phone.shell_log.push_back({id, wall_ms(), text, -1});
    if (phone.shell_log.size() > Phone::LOG_LIMIT)
        phone.shell_log.erase(phone.shell_log.begin(), phone.shell_log.begin() + Phone::LOG_LIMIT / 5);
    // Looks the entry up by id, newest first, because other commands may have added entries or
    // trimmed the log in the meantime. If the entry is gone, the status is still returned.
    auto finish = [&phone, id](int status) {
        for (auto it = phone.shell_log.rbegin(); it != phone.shell_log.rend(); ++it)
            if (it->id == id) {
                it->exit_code = status;
                break;
            }
        return status;
    };

    shell::Writer out = io.out ? io.out : shell::discard();
    shell::Writer err = io.err ? io.err : shell::discard();

    auto executor = co_await boost::asio::this_coro::executor;
    // Faults are tried in a fixed order: hang, delay, error. A command listed as both slow and
    // failing therefore waits first and then fails.
    for (const auto& prefix : phone.faults.hanging_commands) {
        if (!starts_with_prefix(trimmed, prefix)) continue;
        // Never answers, like a wedged phone; ends only when cancelled.
        boost::asio::steady_timer forever(executor, std::chrono::steady_clock::time_point::max());
        boost::system::error_code ec;
        // Cancellation arrives in ec and not as an exception, so the log entry still gets its exit
        // code.
        co_await forever.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        co_return finish(130);
    }
    for (const auto& [prefix, delay_ms] : phone.faults.slow_commands) {
        if (!starts_with_prefix(trimmed, prefix)) continue;
        boost::asio::steady_timer delay(executor, std::chrono::milliseconds(delay_ms));
        co_await delay.async_wait(boost::asio::use_awaitable);
        // Only the first matching delay applies.
        break;
    }
    for (const auto& [prefix, message] : phone.faults.command_errors) {
        if (!starts_with_prefix(trimmed, prefix)) continue;
        // Ends the message with exactly one added newline when it lacks one; an empty message
        // prints a bare newline.
        const std::string text_out = message.empty() || message.back() != '\n' ? message + "\n" : message;
        co_await err(text_out);
        co_return finish(1);
    }

    shell::ShellState& state = session.state();
    // A session's first command sets up the variables; later ones find them, and the working
    // directory, as the last command left them.
    if (state.positional.empty()) state = fresh_state(phone);
    // A cancelled command unwinds past the code that restores these counters, so they are set
    // afresh. exiting is left as it is: once a session has exited, further text runs nothing.
    state.depth = 0;
    state.loop_depth = 0;
    state.break_levels = 0;
    state.continuing = false;
    const auto read_stdin = host_stdin(io);
    int status = co_await shell::run_script(phone, state, text, out, err, read_stdin, &io);
    // run_script returns early on a syntax error without touching the state, so storing the status
    // here is what lets the next command see it in $?.
    state.status = status;
    co_return finish(status);
}

}  // namespace tessaro::sim
