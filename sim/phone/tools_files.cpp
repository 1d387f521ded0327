// File and text tools over the phone's sandboxed files: cat, grep, head,
// tail, wc, sort, uniq, cut, ls, rm, mkdir, touch, cp, mv, df, and the
// virtual /proc files.
#include "phone/phone.hpp"
#include "phone/phone_files.hpp"
#include "phone/shell_tools.hpp"

#include <boost/regex.hpp>

#include <algorithm>
#include <cstdio>

namespace tessaro::sim::shell {

namespace {

// Implements the phone shell's text and file commands as coroutines that take a ToolCall and
// return an exit status. The text tools parse their flags and then load their operands in full
// through gather_inputs, which goes through read_any so that generated entries such as
// /proc/meminfo read like files. They work on the loaded strings and print the result. The file
// commands (ls, rm, mkdir, touch, cp, mv) call the phone file functions directly, and df formats a
// fixed mount table. add_file_tools at the end binds the command names to these functions. State
// that outlives a call sits in the Phone behind the ToolCall.
std::string proc_meminfo(const Phone& phone) {
    const std::uint64_t total = 7842612;
    // The figure moves with the length of the shell log, so repeated reads differ yet depend only
    // on phone state. The remainder is at most 96, which keeps the value between 512344 and
    // 524632.
    const std::uint64_t free_kb = 512344 + (phone.shell_log.size() % 97) * 128;
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "MemTotal:        %8llu kB\nMemFree:         %8llu kB\nMemAvailable:    %8llu kB\n"
                  "Buffers:            7536 kB\nCached:          2786420 kB\nSwapCached:        18892 kB\n"
                  "Active:          2931772 kB\nInactive:        2147904 kB\nSwapTotal:       4194300 kB\n"
                  "SwapFree:        3351276 kB\n",
                  static_cast<unsigned long long>(total), static_cast<unsigned long long>(free_kb),
                  static_cast<unsigned long long>(3456780));
    return buf;
}

std::string proc_cpuinfo() {
    // Builds eight processor blocks, numbered 0 to 7, that differ only in the index. The hardware
    // line is added once, after the last block.
    std::string out;
    for (int cpu = 0; cpu < 8; ++cpu)
        out += "processor\t: " + std::to_string(cpu) +
               "\nBogoMIPS\t: 52.00\nFeatures\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics fphp asimdhp cpuid\n"
               "CPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x1\nCPU part\t: 0xd05\nCPU revision\t: 0\n\n";
    return out + "Hardware\t: Qualcomm Technologies, Inc SM8150\n";
}

// Reads a file as the tools see it: /proc and /dev entries are generated.
FileRead read_any(const ToolCall& c, const std::string& path) {
    // Paths are compared as exact strings, so callers must pass the result of c.path, as
    // gather_inputs does. The generated cases have to come before the fallback to read_phone_file.
    // Tools that call read_phone_file themselves, such as ls and cp, do not pass through here.
    if (path == "/proc/meminfo") return {proc_meminfo(c.phone), {}};
    if (path == "/proc/cpuinfo") return {proc_cpuinfo(), {}};
    if (path == "/proc/version")
        return {"Linux version 5.10.177-android13-4-00003-g0b3c5c7a0b5e (build-user@build-host) (Android (8508608, "
                "based on r450784e) clang version 14.0.7) #1 SMP PREEMPT Mon Oct 9 12:00:00 UTC 2023\n",
                {}};
    if (path == "/proc/uptime") {
        // Uptime comes from the monotonic clock relative to the phone's boot mark, so it grows
        // between calls. The second column is scaled from the first: 100 seconds of uptime prints
        // "100.00 730.00".
        double up = static_cast<double>(monotonic_ns() - c.phone.boot_monotonic_ns) / 1e9;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2f %.2f\n", up, up * 7.3);
        return {buf, {}};
    }
    // An empty string is still present data, so callers testing r.data see a successful read of
    // zero bytes and not an error.
    if (path == "/dev/null") return {std::string(), {}};
    return read_phone_file(c.phone, path);
}

// The operands of a text tool: named files, or stdin when there are none or
// for "-". Each yields (name, content); unreadable files print an error.
struct Inputs {
    std::vector<std::pair<std::string, std::string>> files;
    // Set when at least one operand could not be read. Tools still process the files that were
    // read and use this only to choose their exit status.
    bool failed = false;
};

// Loads the complete content of the operands before the caller prints anything, so messages about
// unreadable files come out ahead of the tool's own output. The order of files follows the order
// of operands. An unreadable operand adds no entry, so files can be shorter than operands.
awaitable<Inputs> gather_inputs(ToolCall& c, const std::vector<std::string>& operands) {
    Inputs in;
    if (operands.empty()) {
        in.files.emplace_back("(standard input)", co_await c.read_stdin());
        co_return in;
    }
    for (const auto& name : operands) {
        if (name == "-") {
            in.files.emplace_back("(standard input)", co_await c.read_stdin());
            continue;
        }
        auto r = read_any(c, c.path(name));
        if (!r.data) {
            // The message starts with args[0], so functions shared by two commands report the name
            // that was used to call them.
            co_await c.eprint(c.args[0] + ": " + name + ": " + r.error + "\n");
            in.failed = true;
            continue;
        }
        in.files.emplace_back(name, std::move(*r.data));
    }
    co_return in;
}

// Splits off the lines of text, keeping their newlines.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into text, which must outlive them; callers pass strings held in their
    // Inputs. "a\nb" gives "a\n" and "b", a final newline does not add an empty last line, and
    // empty text gives no lines.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // Stepping one past the newline keeps it in the line and guarantees that start advances,
        // which ends the loop. Without a newline the rest of the text is the last line.
        end = end == std::string_view::npos ? text.size() : end + 1;
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

// Removes at most one newline, so a carriage return before it stays part of the line. A last line
// without a newline comes back unchanged.
std::string_view chomp(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
}

// Accepts a string only if the number uses all of it. "12" succeeds, while "12x" stops after two
// characters and returns false, although out already holds 12. Text without digits and values
// outside long long make stoll throw, which also becomes false. Negative numbers pass, so callers
// must handle the sign.
bool parse_count(const std::string& s, long long& out) {
    try {
        std::size_t used = 0;
        out = std::stoll(s, &used);
        return used == s.size();
    } catch (...) {
        return false;
    }
}

awaitable<int> cat(ToolCall& c) {
    std::vector<std::string> operands;
    // Options are skipped without an effect. A lone "-" stays an operand because gather_inputs
    // reads it as stdin, and the empty() test guards the look at the first character.
    for (std::size_t i = 1; i < c.args.size(); ++i)
        if (c.args[i] == "-" || c.args[i].empty() || c.args[i][0] != '-') operands.push_back(c.args[i]);
    auto in = co_await gather_inputs(c, operands);
    for (const auto& [name, data] : in.files) co_await c.print(data);
    co_return in.failed ? 1 : 0;
}

// Runs in three stages: parse clustered flags, compile the patterns, then scan the inputs line by
// line. A line is a hit if at least one pattern matches it. The exit status is 0 for a selected
// line, 1 for none, and 2 for a usage error, a bad pattern or an unreadable file.
awaitable<int> grep(ToolCall& c) {
    bool extended = false, fixed = false, icase = false, invert = false, count = false, quiet = false;
    bool numbers = false, only = false, words = false, no_names = false, list_files = false;
    // Negative means no limit. A limit of 0 is valid and selects nothing, because the test in the
    // scan loop runs before the first line is matched.
    long long max_count = -1;
    std::vector<std::string> patterns, operands;
    for (std::size_t i = 1; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        // The size test lets a lone "-" through as an operand, which stands for stdin.
        if (a.size() > 1 && a[0] == '-') {
            if (a == "--") {
                operands.assign(c.args.begin() + i + 1, c.args.end());
                break;
            }
            for (std::size_t k = 1; k < a.size(); ++k) {
                char f = a[k];
                switch (f) {
                case 'E': extended = true; break;
                case 'F': fixed = true; break;
                case 'i': icase = true; break;
                case 'v': invert = true; break;
                case 'c': count = true; break;
                case 'q': quiet = true; break;
                case 'n': numbers = true; break;
                case 'o': only = true; break;
                case 'w': words = true; break;
                case 'h': no_names = true; break;
                case 'l': list_files = true; break;
                case 's': break;
                case 'm':
                case 'e': {
                    // The value is the rest of the cluster or, if that is empty, the next
                    // argument: "-m5" and "-m 5" both give 5, and "-im5" sets icase first.
                    // Advancing i keeps the consumed argument from being read again as an operand.
                    std::string value = a.substr(k + 1);
                    if (value.empty() && i + 1 < c.args.size()) value = c.args[++i];
                    if (f == 'e') patterns.push_back(value);
                    else if (!parse_count(value, max_count)) {
                        co_await c.eprint("grep: invalid max count\n");
                        co_return 2;
                    }
                    // Ends the walk through this cluster, since the characters left in it were the
                    // value and not flags.
                    k = a.size();
                    break;
                }
                default:
                    co_await c.eprint(std::string("grep: Unknown option '") + f + "'\n");
                    co_return 2;
                }
            }
        } else {
            operands.push_back(a);
        }
    }
    // Without -e the first operand is the pattern and has to leave the list, or it would be opened
    // as a file. With -e all operands are files.
    if (patterns.empty() && !operands.empty()) {
        patterns.push_back(operands.front());
        operands.erase(operands.begin());
    }
    if (patterns.empty()) {
        co_await c.eprint("usage: grep [-EFHIabchilnoqrsvwxz] [-e REGEX]... PATTERN [FILE...]\n");
        co_return 2;
    }
    std::vector<boost::regex> regexes;
    try {
        for (const auto& p : patterns) {
            // Literal matching takes precedence when both -F and -E are given. With neither, the
            // pattern uses basic syntax.
            boost::regex::flag_type flags = fixed ? boost::regex::literal : extended ? boost::regex::extended : boost::regex::basic;
            if (icase) flags = flags | boost::regex::icase;
            std::string pat = p;
            if (words && !fixed) pat = "\\<" + pat + "\\>";
            regexes.emplace_back(pat, flags);
        }
    } catch (const boost::regex_error&) {
        // A co_await is not allowed inside a catch handler, so the handler only empties the list.
        // The size comparison after it detects that state and reports the error where awaiting is
        // possible.
        regexes.clear();
    }
    if (regexes.size() != patterns.size()) {
        co_await c.eprint("grep: bad regex '" + patterns.front() + "'\n");
        co_return 2;
    }
    auto in = co_await gather_inputs(c, operands);
    const bool prefix = in.files.size() > 1 && !no_names;
    bool any = false;
    for (const auto& [name, data] : in.files) {
        // Both counters restart for each input, so -m limits the selected lines per file and line
        // numbers begin at 1 again.
        long long matched = 0, line_no = 0;
        std::string out;
        for (auto line : lines_of(data)) {
            ++line_no;
            if (max_count >= 0 && matched >= max_count) break;
            std::string_view text = chomp(line);
            bool hit = false;
            std::vector<std::string> pieces;
            for (const auto& re : regexes) {
                if (only && !invert) {
                    // Collects the matches themselves for -o. Zero-length matches are dropped, so
                    // a pattern like "x*" yields no empty pieces, and a line with nothing but
                    // empty matches is not a hit. The pieces are copies, so they do not depend on
                    // the iterator.
                    for (boost::cregex_iterator it(text.data(), text.data() + text.size(), re), end; it != end; ++it)
                        if (it->length(0) > 0) pieces.push_back(it->str(0));
                    hit = hit || !pieces.empty();
                } else if (boost::regex_search(text.begin(), text.end(), re)) {
                    hit = true;
                }
            }
            // Equal values mean the line is not wanted: no hit in normal mode, or a hit under -v.
            if (hit == invert) continue;
            ++matched;
            any = true;
            // The first selected line settles the answer, so the scan stops with 0 at once, even
            // if another operand could not be read.
            if (quiet) co_return 0;
            // With -c or -l only the tally matters; the text is replaced by a single line after
            // the loop.
            if (count || list_files) continue;
            std::string lead = (prefix ? name + ":" : "") + (numbers ? std::to_string(line_no) + ":" : "");
            if (only && !invert) {
                for (const auto& p : pieces) out += lead + p + "\n";
            } else {
                out += lead + std::string(text) + "\n";
            }
        }
        if (list_files && matched) out = name + "\n";
        if (count) out = (prefix ? name + ":" : "") + std::to_string(matched) + "\n";
        co_await c.print(out);
    }
    co_return in.failed ? 2 : any ? 0 : 1;
}

// head/tail: -n N, -N, -n +N (tail: from line N), -c N.
awaitable<int> head_tail(ToolCall& c) {
    // One function serves both commands, and args[0] decides which end of the input is printed.
    // Ten lines is the default when no count is given.
    const bool tail = c.args[0] == "tail";
    long long n = 10;
    bool bytes = false, from_start = false;
    std::vector<std::string> operands;
    for (std::size_t i = 1; i < c.args.size(); ++i) {
        std::string a = c.args[i];
        if ((a == "-n" || a == "-c") && i + 1 < c.args.size()) {
            bytes = a == "-c";
            // From here on, a holds only the count text, whichever spelling was used: "-n 5",
            // "-n5" and "-5" all arrive as "5". Arguments that are not counts leave the loop body
            // through continue before the parsing below.
            a = c.args[++i];
        } else if (a.rfind("-n", 0) == 0 && a.size() > 2) {
            a = a.substr(2);
        } else if (a == "-f" || a == "-F" || a == "-q") {
            continue;
        } else if (a.size() > 1 && a[0] == '-' && std::isdigit(static_cast<unsigned char>(a[1]))) {
            a = a.substr(1);
        } else {
            operands.push_back(a);
            continue;
        }
        // The plus sign has to be noted and removed here, because it changes the meaning from
        // "last N lines" to "starting at line N" and the number alone no longer shows it.
        if (tail && !a.empty() && a[0] == '+') {
            from_start = true;
            a = a.substr(1);
        }
        if (!parse_count(a, n)) {
            co_await c.eprint(c.args[0] + ": invalid number '" + a + "'\n");
            co_return 1;
        }
        if (n < 0) n = -n;
    }
    auto in = co_await gather_inputs(c, operands);
    for (const auto& [name, data] : in.files) {
        if (in.files.size() > 1) co_await c.print("==> " + name + " <==\n");
        if (bytes) {
            // Capping at the data size keeps the subtraction for tail from wrapping below zero
            // when more bytes are requested than exist.
            std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), data.size());
            const std::string_view text_out = tail ? std::string_view(data).substr(data.size() - k) : std::string_view(data).substr(0, k);
            co_await c.print(text_out);
            continue;
        }
        auto lines = lines_of(data);
        std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), lines.size());
        std::size_t first = 0, last = count;
        if (tail) {
            first = from_start ? std::min<std::size_t>(n > 0 ? n - 1 : 0, lines.size()) : lines.size() - count;
            last = lines.size();
        }
        std::string out;
        for (std::size_t k = first; k < last; ++k) out += lines[k];
        co_await c.print(out);
    }
    co_return in.failed ? 1 : 0;
}

awaitable<int> wc(ToolCall& c) {
    bool l = false, w = false, ch = false;
    std::vector<std::string> operands;
    for (std::size_t i = 1; i < c.args.size(); ++i) {
        const auto& a = c.args[i];
        if (a.size() > 1 && a[0] == '-') {
            l = l || a.find('l') != std::string::npos;
            w = w || a.find('w') != std::string::npos;
            ch = ch || a.find('c') != std::string::npos || a.find('m') != std::string::npos;
        } else {
            operands.push_back(a);
        }
    }
    // With no recognised flag all three columns are shown, in the fixed order lines, words, bytes.
    if (!l && !w && !ch) l = w = ch = true;
    auto in = co_await gather_inputs(c, operands);
    for (const auto& [name, data] : in.files) {
        // Lines are counted as newline characters, so an unfinished last line does not count. "a
        // b\nc" gives 1 line, 3 words and 5 bytes.
        std::size_t lines = std::count(data.begin(), data.end(), '\n'), words = 0;
        bool in_word = false;
        for (char x : data) {
            bool space = x == ' ' || x == '\n' || x == '\t' || x == '\r';
            // A word is counted on the step from whitespace to other text, so runs of spaces do
            // not add words.
            if (!space && !in_word) ++words;
            in_word = !space;
        }
        std::string out;
        if (l) out += std::to_string(lines);
        if (w) out += (out.empty() ? "" : " ") + std::to_string(words);
        if (ch) out += (out.empty() ? "" : " ") + std::to_string(data.size());
        // The name is left out when input came from stdin by default, but an explicit "-" does
        // print the stdin label.
        if (!operands.empty()) out += " " + name;
        co_await c.print(out + "\n");
    }
    co_return in.failed ? 1 : 0;
}

awaitable<int> sort_tool(ToolCall& c) {
    bool reverse = false, numeric = false, unique = false;
    std::vector<std::string> operands;
    for (std::size_t i = 1; i < c.args.size(); ++i) {
        const auto& a = c.args[i];
        if (a.size() > 1 && a[0] == '-') {
            reverse = reverse || a.find('r') != std::string::npos;
            numeric = numeric || a.find('n') != std::string::npos;
            unique = unique || a.find('u') != std::string::npos;
        } else {
            operands.push_back(a);
        }
    }
    auto in = co_await gather_inputs(c, operands);
    // Lines of all inputs go into one list and are sorted together. They are stored without
    // newlines and get one on output, so a file with an unfinished last line does not run into its
    // neighbour.
    std::vector<std::string> lines;
    for (const auto& [name, data] : in.files)
        for (auto line : lines_of(data)) lines.emplace_back(chomp(line));
    // Uses the leading number and ignores what follows: "10 apples" sorts as 10, and text without
    // a number sorts as 0.
    auto num = [](const std::string& s) { return std::strtod(s.c_str(), nullptr); };
    std::stable_sort(lines.begin(), lines.end(), [&](const std::string& a, const std::string& b) {
        return numeric ? num(a) < num(b) : a < b;
    });
    // Reversing after the stable sort also flips ties: under -nr, input "1 a", "1 b" comes out as
    // "1 b", "1 a".
    if (reverse) std::reverse(lines.begin(), lines.end());
    if (unique) lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    co_await c.print(out);
    co_return in.failed ? 1 : 0;
}

awaitable<int> uniq(ToolCall& c) {
    bool counts = false;
    std::vector<std::string> operands;
    for (std::size_t i = 1; i < c.args.size(); ++i) {
        if (c.args[i] == "-c") counts = true;
        else operands.push_back(c.args[i]);
    }
    auto in = co_await gather_inputs(c, operands);
    std::string out, previous;
    // Zero means no line has been seen yet. Without that state, an empty first line would look
    // like a repeat of the initially empty previous.
    std::size_t run = 0;
    // Writes the finished run, with its length in front under -c, and does nothing before the
    // first line. For a, a, b it runs when b arrives and once more after the loop, which is what
    // gets the last run printed.
    auto flush = [&] {
        if (!run) return;
        if (counts) {
            char buf[24];  // room for any size_t
            std::snprintf(buf, sizeof buf, "%7zu ", run);
            out += buf;
        }
        out += previous + "\n";
    };
    // The run carries over from one input to the next, so equal lines on both sides of a file
    // boundary are merged.
    for (const auto& [name, data] : in.files)
        for (auto line : lines_of(data)) {
            std::string text(chomp(line));
            if (run && text == previous) {
                ++run;
                continue;
            }
            flush();
            previous = text;
            run = 1;
        }
    flush();
    co_await c.print(out);
    co_return in.failed ? 1 : 0;
}

// cut -d DELIM -f LIST (fields 1-based, single numbers and N-M ranges).
awaitable<int> cut(ToolCall& c) {
    char delim = '\t';
    std::string list;
    std::vector<std::string> operands;
    for (std::size_t i = 1; i < c.args.size(); ++i) {
        std::string a = c.args[i];
        if (a.rfind("-d", 0) == 0) {
            std::string v = a.size() > 2 ? a.substr(2) : (i + 1 < c.args.size() ? c.args[++i] : "");
            // Only the first character of the value is used, and an empty value falls back to tab.
            delim = v.empty() ? '\t' : v[0];
        } else if (a.rfind("-f", 0) == 0) {
            list = a.size() > 2 ? a.substr(2) : (i + 1 < c.args.size() ? c.args[++i] : "");
        } else {
            operands.push_back(a);
        }
    }
    std::vector<std::pair<int, int>> ranges;
    std::size_t start = 0;
    while (start <= list.size() && !list.empty()) {
        std::size_t end = list.find(',', start);
        std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        int a = 0, b = 0;
        // The order of these tests matters, since a plain "%d" would also accept "3-5" as 3.
        // "1,3-5,7-" becomes (1,1), (3,5) and (7, 1<<30), where the large bound stands for an open
        // end. Items without a number are dropped, and the tool fails only if no range remains.
        if (std::sscanf(item.c_str(), "%d-%d", &a, &b) == 2) ranges.emplace_back(a, b);
        else if (item.size() > 1 && item.back() == '-' && std::sscanf(item.c_str(), "%d", &a) == 1) ranges.emplace_back(a, 1 << 30);
        else if (std::sscanf(item.c_str(), "%d", &a) == 1) ranges.emplace_back(a, a);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (ranges.empty()) {
        co_await c.eprint("cut: needs -f LIST\n");
        co_return 1;
    }
    auto in = co_await gather_inputs(c, operands);
    std::string out;
    for (const auto& [name, data] : in.files)
        for (auto line : lines_of(data)) {
            std::string text(chomp(line));
            // A line without the delimiter has no fields to choose from and is passed through
            // whole.
            if (text.find(delim) == std::string::npos) {
                out += text + "\n";
                continue;
            }
            std::vector<std::string> fields;
            std::size_t s = 0;
            // Empty fields are kept so that positions stay right: "a::b:" split at ":" gives "a",
            // "", "b" and "".
            for (;;) {
                std::size_t e = text.find(delim, s);
                fields.push_back(text.substr(s, e == std::string::npos ? std::string::npos : e - s));
                if (e == std::string::npos) break;
                s = e + 1;
            }
            std::string picked;
            // A flag is needed because picked can still be empty after a field was taken. For ":b"
            // with fields 1 and 2, the empty first field must still be followed by a delimiter.
            bool first = true;
            for (int f = 1; f <= static_cast<int>(fields.size()); ++f)
                for (auto [a, b] : ranges)
                    if (f >= a && f <= b) {
                        picked += (first ? "" : std::string(1, delim)) + fields[f - 1];
                        first = false;
                        // Stops at the first matching range, so overlapping ranges print a field
                        // once. As the outer loop walks the fields, "-f 3,1" on "a:b:c" prints
                        // "a:c" in line order, not list order.
                        break;
                    }
            out += picked + "\n";
        }
    co_await c.print(out);
    co_return in.failed ? 1 : 0;
}

awaitable<int> ls(ToolCall& c) {
    bool long_form = false, all = false;
    std::vector<std::string> operands;
    for (std::size_t i = 1; i < c.args.size(); ++i) {
        const auto& a = c.args[i];
        if (a.size() > 1 && a[0] == '-') {
            long_form = long_form || a.find('l') != std::string::npos;
            all = all || a.find('a') != std::string::npos;
        } else {
            operands.push_back(a);
        }
    }
    if (operands.empty()) operands.push_back(".");
    int status = 0;
    std::string out;
    // Formats one entry. In the long form only the type, size and name vary; owner, link count and
    // date are fixed text.
    auto line = [&](const std::string& name, bool dir, std::uint64_t size) {
        if (!long_form) return name + "\n";
        char buf[512];
        std::snprintf(buf, sizeof buf, "%s 1 shell shell %8llu 2024-01-01 12:00 %s\n", dir ? "drwxrwx--x" : "-rw-rw-rw-",
                      static_cast<unsigned long long>(size), name.c_str());
        return std::string(buf);
    };
    for (const auto& operand : operands) {
        std::string p = c.path(operand);
        bool dir = false;
        if (!phone_path_exists(c.phone, p, &dir)) {
            co_await c.eprint("ls: " + operand + ": No such file or directory\n");
            status = 1;
            continue;
        }
        // A file operand is listed under the name as typed, and its size comes from reading the
        // content. An unreadable file is still listed, with size 0.
        if (!dir) {
            auto r = read_phone_file(c.phone, p);
            out += line(operand, false, r.data ? r.data->size() : 0);
            continue;
        }
        // Directory headings appear only when several operands were given, counting those that do
        // not exist.
        if (operands.size() > 1) out += operand + ":\n";
        auto entries = list_phone_dir(c.phone, p);
        if (all) out += line(".", true, 0) + line("..", true, 0);
        if (entries)
            for (const auto& e : *entries)
                if (all || e.name[0] != '.') out += line(e.name, e.directory, e.size);
    }
    co_await c.print(out);
    co_return status;
}

awaitable<int> rm(ToolCall& c) {
    bool force = false, recursive = false;
    int status = 0;
    for (std::size_t i = 1; i < c.args.size(); ++i) {
        const auto& a = c.args[i];
        if (a.size() > 1 && a[0] == '-') {
            force = force || a.find('f') != std::string::npos;
            recursive = recursive || a.find('r') != std::string::npos || a.find('R') != std::string::npos;
            continue;
        }
        auto r = remove_phone_path(c.phone, c.path(a), recursive);
        // Under -f only the missing-path error is ignored, and it is recognised by its exact text.
        // Rewording that message in the file layer would make -f report it. Other errors are
        // printed, and the loop goes on to the next operand.
        if (!r.ok && !(force && r.error == "No such file or directory")) {
            co_await c.eprint("rm: " + a + ": " + r.error + "\n");
            status = 1;
        }
    }
    co_return status;
}

awaitable<int> mkdir(ToolCall& c) {
    bool parents = false;
    int status = 0;
    for (std::size_t i = 1; i < c.args.size(); ++i) {
        const auto& a = c.args[i];
        // Options are read in the same pass as the operands, so -p affects only the directories
        // named after it.
        if (a == "-p") {
            parents = true;
            continue;
        }
        auto r = make_phone_dir(c.phone, c.path(a), parents);
        if (!r.ok) {
            co_await c.eprint("mkdir: '" + a + "': " + r.error + "\n");
            status = 1;
        }
    }
    co_return status;
}

awaitable<int> touch(ToolCall& c) {
    int status = 0;
    for (std::size_t i = 1; i < c.args.size(); ++i) {
        const auto& a = c.args[i];
        // Options are accepted and ignored, while a lone "-" is treated as a file name.
        if (a.size() > 1 && a[0] == '-') continue;
        auto r = write_phone_file(c.phone, c.path(a), "", true);
        if (!r.ok) {
            co_await c.eprint("touch: '" + a + "': " + r.error + "\n");
            status = 1;
        }
    }
    co_return status;
}

// Copies by reading the whole source into memory and writing it to the target; mv then removes the
// source. A failed read or write returns before that removal.
awaitable<int> cp_mv(ToolCall& c) {
    const bool move = c.args[0] == "mv";
    std::vector<std::string> operands;
    for (std::size_t i = 1; i < c.args.size(); ++i)
        if (c.args[i].empty() || c.args[i][0] != '-') operands.push_back(c.args[i]);
    if (operands.size() != 2) {
        co_await c.eprint(c.args[0] + ": needs 2 arguments\n");
        co_return 1;
    }
    std::string from = c.path(operands[0]), to = c.path(operands[1]);
    auto r = read_phone_file(c.phone, from);
    if (!r.data) {
        co_await c.eprint(c.args[0] + ": '" + operands[0] + "': " + r.error + "\n");
        co_return 1;
    }
    bool dir = false;
    // For a directory target the last path component is added, slash included: "/sdcard/a.txt"
    // into "/sdcard/Download" gives "/sdcard/Download/a.txt". The source path must contain a
    // slash, because otherwise rfind returns npos and substr throws.
    if (phone_path_exists(c.phone, to, &dir) && dir) to += from.substr(from.rfind('/'));
    auto w = write_phone_file(c.phone, to, *r.data, false);
    if (!w.ok) {
        co_await c.eprint(c.args[0] + ": '" + operands[1] + "': " + w.error + "\n");
        co_return 1;
    }
    if (move) remove_phone_path(c.phone, from, false);
    co_return 0;
}

awaitable<int> df(ToolCall& c) {
    struct Mount {
        const char* device;
        unsigned long long blocks, used;
        const char* point;
    };
    // The operand lookup below refers to rows 1 and 3 by index, so reordering this table means
    // changing those uses too.
    const Mount mounts[] = {
        {"/dev/block/dm-5", 115249236, 23456789, "/data"},
        {"/dev/block/dm-0", 5183040, 5166656, "/"},
        {"tmpfs", 3921304, 1424, "/dev"},
        {"/dev/fuse", 115249236, 23456789, "/storage/emulated"},
    };
    auto row = [](const Mount& m) {
        char buf[256];
        unsigned long long avail = m.blocks - m.used;
        // The percentage is rounded up: /data uses 20.35 percent and shows 21%, and the root row
        // shows 100% with 16384 blocks still available.
        std::snprintf(buf, sizeof buf, "%-16s %10llu %9llu %9llu %3llu%% %s\n", m.device, m.blocks, m.used, avail,
                      (m.used * 100 + m.blocks - 1) / m.blocks, m.point);
        return std::string(buf);
    };
    std::string out = "Filesystem        1K-blocks      Used Available Use% Mounted on\n";
    std::vector<std::string> operands;
    for (std::size_t i = 1; i < c.args.size(); ++i)
        if (c.args[i][0] != '-') operands.push_back(c.args[i]);
    if (operands.empty()) {
        for (const auto& m : mounts) out += row(m);
    } else {
        for (const auto& operand : operands) {
            std::string p = c.path(operand);
            if (!phone_path_exists(c.phone, p) && p != "/dev") {
                co_await c.eprint("df: " + operand + ": No such file or directory\n");
                co_return 1;
            }
            // Starts from the root mount and lets a longer matching mount point replace it, so
            // "/data/local" ends on the "/data" row.
            const Mount* best = &mounts[1];
            for (const auto& m : mounts) {
                std::string point = m.point;
                if (p.rfind(point, 0) == 0 && point.size() > std::string(best->point).size()) best = &m;
            }
            // No mount point in the table begins with /sdcard, so the search would leave such
            // paths on the root row; they are assigned to the shared storage row here.
            if (p.rfind("/sdcard", 0) == 0) best = &mounts[3];
            out += row(*best);
        }
    }
    co_await c.print(out);
    co_return 0;
}

}  // namespace

void add_file_tools(ToolTable& t) {
    t["cat"] = cat;
    t["grep"] = grep;
    t["egrep"] = [](ToolCall& c) -> awaitable<int> {
        // Turns the call into "grep -E ..." in place. The flag goes in right after the name so
        // that it is parsed before the user's arguments, even a "--". The new args[0] also changes
        // the name in file error messages.
        c.args.insert(c.args.begin() + 1, "-E");
        c.args[0] = "grep";
        co_return co_await grep(c);
    };
    // head_tail and cp_mv are registered under two names and tell them apart by args[0], so the
    // caller must leave the command name there.
    t["head"] = head_tail;
    t["tail"] = head_tail;
    t["wc"] = wc;
    t["sort"] = sort_tool;
    t["uniq"] = uniq;
    t["cut"] = cut;
    t["ls"] = ls;
    t["rm"] = rm;
    t["mkdir"] = mkdir;
    t["touch"] = touch;
    t["cp"] = cp_mv;
    t["mv"] = cp_mv;
    t["df"] = df;
}

}  // namespace tessaro::sim::shell
