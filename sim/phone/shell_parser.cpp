// Recursive-descent parser for the shell's grammar (see shell_parser.hpp).
#include "phone/shell_parser.hpp"

#include <cctype>

namespace tessaro::sim::shell {

namespace {

// Turns a command text into a tree of lists, chains, pipelines and commands, reading left to right
// with one shared read position. Each grammar level calls the next one down, from lists through
// and-or chains and pipelines to commands, redirects and words, and leaves the position on the
// first character it did not use. Expansions are only marked as word parts here; nothing is run.
// Here-document bodies are queued when their operator is met and filled in when the parser passes
// the next newline. Any failure is thrown as this struct, and parse() turns it into a ParseResult.
struct SyntaxError {
    std::string message;
    // True when nothing but blanks and newlines was left at the point of failure; parse() hands it
    // on as ParseResult::incomplete.
    bool at_end;
};

// The cast matters: the <cctype> functions are undefined for negative values, which a plain char
// can hold for non-ASCII bytes.
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_operator_char(char c) { return c == '|' || c == '&' || c == ';' || c == '<' || c == '>' || c == '(' || c == ')'; }
// Newline is left out because it ends a command; '\r' is included so that lines ending in "\r\n"
// parse like those ending in "\n".
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Serves one text once: the position only has meaning within that text, which must outlive the
// parser since only a view is held. The resulting tree owns copies of its strings.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    List parse_all() {
        List list = parse_list(false);
        skip_separators();
        // parse_list stops without an error at anything that is not a separator, so leftovers show
        // up here: "( a ) b" stops at 'b', and "a ;; b" at the first ';'.
        if (pos_ < s_.size()) fail(std::string("unexpected '") + s_[pos_] + "'");
        read_here_documents();  // an unterminated one runs to the end of the text
        return list;
    }

    // A here-document's text: $ expansions and `...` as inside double quotes.
    Word parse_here_text() {
        Word w;
        // The empty quoted part gives even an empty body one part, and the literals that follow
        // are merged into it because they are quoted too.
        w.parts.push_back({WordPart::Kind::Literal, {}, true});
        while (!at_end()) {
            char c = peek();
            // A double quote is not special here, so \" keeps its backslash, unlike in
            // parse_double_quoted.
            if (c == '\\' && (peek(1) == '$' || peek(1) == '`' || peek(1) == '\\')) {
                append_literal(w, peek(1), true);
                pos_ += 2;
            } else if (c == '\\' && peek(1) == '\n') {
                pos_ += 2;
            } else if (c == '$') {
                parse_dollar(w, true);
            } else if (c == '`') {
                parse_backtick(w, true);
            } else {
                append_literal(w, c, true);
                ++pos_;
            }
        }
        return w;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;

    // Links a redirect to a body not yet read. The body pointer is shared with the Redirect, so
    // the Command can be moved into the tree before the text is filled in.
    struct PendingHereDoc {
        std::shared_ptr<Word> body;
        std::string delimiter;
        bool strip_tabs;
        bool expand;
    };
    // Kept in source order, which is the order the bodies follow in: for "cat <<A <<B" the lines
    // up to A come first, then those up to B.
    std::vector<PendingHereDoc> pending_;

    // Here-documents start on the line after their << operator.
    void consume_newline() {
        // A newline that separates commands has to be passed through here; a bare step over it
        // would leave the body lines to be parsed as commands.
        ++pos_;
        read_here_documents();
    }

    void read_here_documents() {
        for (auto& doc : pending_) {
            std::string text;
            while (pos_ < s_.size()) {
                std::size_t end = s_.find('\n', pos_);
                if (end == std::string_view::npos) end = s_.size();
                std::string_view line = s_.substr(pos_, end - pos_);
                // The last line may lack a newline, so the step past it is capped at the end of
                // the text.
                pos_ = std::min(end + 1, s_.size());
                // Tabs go before the comparison, so with <<- an indented delimiter still ends the
                // body.
                if (doc.strip_tabs)
                    while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
                if (line == doc.delimiter) break;
                // Each body line gets a newline, even a final one that had none in the text.
                text += line;
                text += '\n';
            }
            if (doc.expand) {
                // A separate parser keeps its own position and queue, so reading the body leaves
                // this parser's place undisturbed.
                Parser inner(text);
                *doc.body = inner.parse_here_text();
            } else {
                doc.body->parts = {{WordPart::Kind::Literal, text, true}};
            }
        }
        pending_.clear();
    }

    // Skips trailing blanks and newlines first, so that "a | " with nothing after it counts as
    // ended early. Moving the position does no harm, as parsing stops here.
    [[noreturn]] void fail(std::string message) {
        skip_blanks_only();
        throw SyntaxError{std::move(message), at_end()};
    }
    // For a construct that ran to the end of the text unclosed.
    [[noreturn]] void fail_unclosed(std::string message) {
        // The position still points at the opening character, as in "echo 'a b"; without this jump
        // the error would not be marked as reaching the end.
        pos_ = s_.size();
        fail(std::move(message));
    }
    void skip_blanks_only() {
        while (!at_end() && (is_blank(peek()) || peek() == '\n')) ++pos_;
    }

    // Gives '\0' past the end, so lookahead needs no bounds checks and loops over name characters
    // or digits stop by themselves.
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
    bool at_end() const { return pos_ >= s_.size(); }

    // Also joins lines at a backslash-newline and drops a comment, leaving its newline for the
    // caller. Since this runs between words, '#' starts a comment only there; in "a#b" parse_word
    // takes it as text.
    void skip_blanks() {
        for (;;) {
            while (!at_end() && is_blank(peek())) ++pos_;
            if (peek() == '\\' && peek(1) == '\n') {
                pos_ += 2;
                continue;
            }
            if (peek() == '#') {
                while (!at_end() && peek() != '\n') ++pos_;
            }
            return;
        }
    }

    // Passes blanks, comments and newlines but not ';', which callers have to handle themselves.
    void skip_separators() {
        for (;;) {
            skip_blanks();
            if (peek() == '\n') {
                consume_newline();
                continue;
            }
            return;
        }
    }

    // The reserved word at the read position, if the next word is one.
    std::string_view reserved_word() const {
        static const std::string_view words[] = {"if", "then", "elif", "else", "fi", "for", "in",
                                                 "while", "until", "do", "done", "case", "esac"};
        // The boundary check keeps "do" from matching the start of "done", so the order of the
        // table does not matter. The result views the static table, not the text, and stays valid
        // after the position moves.
        for (auto w : words)
            if (s_.substr(pos_, w.size()) == w && word_boundary_after(w.size())) return w;
        return {};
    }

    // These words close or continue a compound command and so end the list before them. "in" is
    // absent because only for and case look for it.
    bool at_terminator() const {
        auto w = reserved_word();
        return w == "then" || w == "elif" || w == "else" || w == "fi" || w == "do" || w == "done" || w == "esac";
    }

    void expect_word(std::string_view word) {
        skip_separators();
        if (reserved_word() != word) fail("expected '" + std::string(word) + "'");
        pos_ += word.size();
    }

    // list := and_or ((';' | '&' | newline) and_or)*
    List parse_list(bool inside_group) {
        // With inside_group the list also stops, without using it up, at any closer: ')', '}', a
        // terminator word or ";;". It does not know which one was wanted, so the caller must
        // check.
        List list;
        for (;;) {
            skip_separators();
            // Running out of text is no error here; the caller's own check for its closer then
            // fails at the end of the text, which marks it as incomplete.
            if (at_end()) break;
            if (peek() == ')' && inside_group) break;
            if (peek() == '}' && inside_group && word_boundary_after(1)) break;
            if (inside_group && (at_terminator() || (peek() == ';' && peek(1) == ';'))) break;
            // An operator with no command before it, as in "| a" or "a; ; b".
            if (peek() == ';' || peek() == '&' || peek() == '|') fail(std::string("unexpected '") + peek() + "'");
            list.items.push_back(parse_and_or());
            skip_blanks();
            // A double ';' is left in place because parse_case needs it to end an arm.
            if (peek() == ';' && peek(1) != ';') {
                ++pos_;
            } else if (peek() == '&' && peek(1) != '&') {
                ++pos_;  // no background jobs here: runs in sequence
            } else if (peek() == '\n') {
                consume_newline();
            } else {
                break;
            }
        }
        return list;
    }

    // End of text counts as a boundary through peek's '\0', so a final "fi" or "done" is
    // recognised.
    bool word_boundary_after(std::size_t n) const {
        char c = peek(n);
        return c == '\0' || is_blank(c) || c == '\n' || c == ';' || c == ')' || c == '&' || c == '|';
    }

    // Refuses an empty list. For "if a; then" the failure falls at the end of the text, so it is
    // reported as incomplete rather than plainly wrong.
    std::shared_ptr<List> parse_body(const char* what) {
        auto body = std::make_shared<List>(parse_list(true));
        if (body->items.empty()) fail(std::string("empty ") + what);
        return body;
    }

    // if LIST then LIST [elif LIST then LIST]... [else LIST] fi
    void parse_if(Command& cmd) {
        cmd.kind = Command::Kind::If;
        for (;;) {
            // Each round adds one condition and one body, so conditions[i] belongs to bodies[i];
            // "if a; then b; elif c; then d; fi" gives two of each.
            cmd.conditions.push_back(parse_body("condition"));
            expect_word("then");
            cmd.bodies.push_back(parse_body("then part"));
            skip_separators();
            auto w = reserved_word();
            // Adds nothing when no reserved word was found, so the failure below is raised at the
            // offending text.
            pos_ += w.size();
            if (w == "elif") continue;
            if (w == "else") {
                cmd.else_body = parse_body("else part");
                expect_word("fi");
                return;
            }
            if (w == "fi") return;
            fail("expected 'fi'");
        }
    }

    // for NAME [in WORD...] ; do LIST done
    void parse_for(Command& cmd) {
        cmd.kind = Command::Kind::For;
        skip_blanks();
        std::size_t start = pos_;
        while (is_name_char(peek())) ++pos_;
        // The first test guards the second: at the end of the text pos_ equals start, and
        // s_[start] is not read.
        if (pos_ == start || !is_name_start(s_[start])) fail("bad for loop variable");
        cmd.for_variable = std::string(s_.substr(start, pos_ - start));
        skip_separators();
        if (reserved_word() == "in") {
            pos_ += 2;
            cmd.for_has_in = true;
            for (;;) {
                skip_blanks();
                if (at_end() || peek() == ';' || peek() == '\n') break;
                cmd.for_words.push_back(parse_word());
            }
        }
        // The ';' is optional since expect_word passes newlines; this also allows "for x do"
        // without a word list.
        if (peek() == ';') ++pos_;
        expect_word("do");
        cmd.bodies.push_back(parse_body("loop body"));
        expect_word("done");
    }

    // case WORD in [(]PATTERN[|PATTERN]...) LIST ;; ... esac
    void parse_case(Command& cmd) {
        cmd.kind = Command::Kind::Case;
        skip_blanks();
        if (at_end() || peek() == '\n' || is_operator_char(peek())) fail("missing word after case");
        cmd.for_words.push_back(parse_word());
        expect_word("in");
        for (;;) {
            skip_separators();
            // Tested before a pattern is read, so "esac" can follow ";;" directly or close a case
            // with no arms.
            if (reserved_word() == "esac") {
                pos_ += 4;
                return;
            }
            if (at_end()) fail("expected 'esac'");
            if (peek() == '(') ++pos_;
            std::vector<Word> patterns;
            for (;;) {
                skip_blanks();
                if (at_end() || peek() == '\n' || peek() == ')' || peek() == '|') fail("bad case pattern");
                patterns.push_back(parse_word());
                skip_blanks();
                if (peek() == '|') {
                    ++pos_;
                    continue;
                }
                if (peek() == ')') {
                    ++pos_;
                    break;
                }
                fail("expected ')' in case");
            }
            // Patterns and body are added in step, so case_patterns[i] keeps matching bodies[i];
            // "(a|b) x ;;" adds two patterns and one body.
            cmd.case_patterns.push_back(std::move(patterns));
            // Calls parse_list rather than parse_body because an arm may be empty, as in "a) ;;".
            cmd.bodies.push_back(std::make_shared<List>(parse_list(true)));
            skip_separators();
            // The last arm may leave out ";;" if "esac" follows.
            if (peek() == ';' && peek(1) == ';') pos_ += 2;
            else if (reserved_word() != "esac") fail("expected ';;' or 'esac'");
        }
    }

    // while|until LIST do LIST done
    void parse_loop(Command& cmd, bool until) {
        cmd.kind = until ? Command::Kind::Until : Command::Kind::While;
        cmd.conditions.push_back(parse_body("loop condition"));
        expect_word("do");
        cmd.bodies.push_back(parse_body("loop body"));
        expect_word("done");
    }

    // Builds a flat chain read left to right, with no precedence between the links: "a && b || c"
    // gives three pipelines and the links And, Or. There is one link fewer than pipelines.
    AndOr parse_and_or() {
        AndOr chain;
        chain.pipelines.push_back(parse_pipeline());
        for (;;) {
            skip_blanks();
            if (peek() == '&' && peek(1) == '&') {
                pos_ += 2;
                chain.links.push_back(AndOr::Link::And);
            } else if (peek() == '|' && peek(1) == '|') {
                pos_ += 2;
                chain.links.push_back(AndOr::Link::Or);
            } else {
                return chain;
            }
            // The next pipeline may start on a later line; if the text ends here, parse_command
            // fails as incomplete.
            skip_separators();
            chain.pipelines.push_back(parse_pipeline());
        }
    }

    Pipeline parse_pipeline() {
        Pipeline pipeline;
        skip_blanks();
        // Needs a boundary after it, so "!x" stays an ordinary word.
        if (peek() == '!' && word_boundary_after(1)) {
            ++pos_;
            pipeline.negated = true;
        }
        pipeline.commands.push_back(parse_command());
        for (;;) {
            skip_blanks();
            if (peek() == '|' && peek(1) != '|') {
                ++pos_;
                skip_separators();
                pipeline.commands.push_back(parse_command());
            } else {
                return pipeline;
            }
        }
    }

    Command parse_command() {
        Command cmd;
        skip_blanks();
        // Reserved words count only where a command starts, so the "if" in "echo if" is an
        // argument.
        if (auto w = reserved_word(); w == "if" || w == "for" || w == "while" || w == "until" || w == "case") {
            pos_ += w.size();
            if (w == "if") parse_if(cmd);
            else if (w == "for") parse_for(cmd);
            else if (w == "case") parse_case(cmd);
            else parse_loop(cmd, w == "until");
            // Redirects after the closing word apply to the whole compound command, as in "done >
            // f".
            for (;;) {
                skip_blanks();
                if (!parse_redirect(cmd)) break;
            }
            return cmd;
        }
        if (at_terminator()) fail("unexpected '" + std::string(reserved_word()) + "'");
        // '{' needs a boundary after it, so "{a,b}" is a word, while '(' opens a subshell whatever
        // follows.
        if (peek() == '(' || (peek() == '{' && word_boundary_after(1))) {
            const bool subshell = peek() == '(';
            ++pos_;
            cmd.group = std::make_shared<List>(parse_list(true));
            cmd.subshell = subshell;
            cmd.kind = Command::Kind::Group;
            skip_separators();
            // The list stops at either closer, so the match is checked here: "( a; }" fails with
            // "missing ')'".
            if (peek() != (subshell ? ')' : '}')) fail(subshell ? "missing ')'" : "missing '}'");
            ++pos_;
            if (cmd.group->items.empty()) fail("empty group");
            for (;;) {
                skip_blanks();
                if (!parse_redirect(cmd)) break;
            }
            return cmd;
        }
        for (;;) {
            skip_blanks();
            if (at_end() || peek() == '\n' || peek() == ';' || peek() == '|' || peek() == ')' ||
                (peek() == '&' && !(peek(1) == '>'))) {
                break;
            }
            // Tried before a word so that "2>f" is taken as a redirect; in "echo 2 x" it gives the
            // digit back and parse_word reads it.
            if (parse_redirect(cmd)) continue;
            if (peek() == '(') fail("unexpected '('");
            // Once a word is stored, NAME=value is a plain argument, as in "env A=1".
            if (cmd.words.empty() && cmd.redirects.empty()) {
                if (auto assignment = try_assignment()) {
                    cmd.assignments.push_back(std::move(*assignment));
                    continue;
                }
            }
            cmd.words.push_back(parse_word());
        }
        if (cmd.words.empty() && cmd.assignments.empty() && cmd.redirects.empty()) {
            if (at_end()) fail("unexpected end of input");
            fail(std::string("unexpected '") + peek() + "'");
        }
        return cmd;
    }

    std::optional<std::pair<std::string, Word>> try_assignment() {
        if (!is_name_start(peek())) return std::nullopt;
        std::size_t i = pos_;
        while (i < s_.size() && is_name_char(s_[i])) ++i;
        // The position has not moved yet, so a word without '=' can still be read from its start
        // by parse_word.
        if (i >= s_.size() || s_[i] != '=') return std::nullopt;
        std::string name(s_.substr(pos_, i - pos_));
        pos_ = i + 1;
        Word value;
        // "A= cmd" gives a value without parts, and cmd is then read as the command's first word.
        if (!at_end() && !is_blank(peek()) && peek() != '\n' && !is_operator_char(peek())) value = parse_word();
        return std::pair{std::move(name), std::move(value)};
    }

    // [n]> [n]>> [n]< [n]>&m [n]<&m, and &> (both streams).
    bool parse_redirect(Command& cmd) {
        std::size_t start = pos_;
        int fd = -1;
        while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
        if (pos_ > start) {
            if (peek() != '>' && peek() != '<') {
                pos_ = start;
                return false;
            }
            // A number too large for int makes stoi throw; parse() catches that as a
            // std::exception and reports a syntax error.
            fd = std::stoi(std::string(s_.substr(start, pos_ - start)));
        }
        bool both = false;
        if (fd < 0 && peek() == '&' && peek(1) == '>') {
            both = true;
            ++pos_;
        }
        if (peek() != '>' && peek() != '<') {
            pos_ = start;
            return false;
        }
        Redirect r;
        // "<<<" is kept out: it falls to the plain '<' branch, whose file name check then refuses
        // the second '<'.
        if (peek() == '<' && peek(1) == '<' && peek(2) != '<') {
            pos_ += 2;
            bool strip_tabs = peek() == '-';
            if (strip_tabs) ++pos_;
            skip_blanks();
            if (at_end() || peek() == '\n' || is_operator_char(peek())) fail("missing here-document delimiter");
            Word delimiter_word = parse_word();
            std::string delimiter;
            bool quoted = false;
            for (const auto& part : delimiter_word.parts) {
                // One quoted part is enough to keep the whole body literal: <<'EOF' and <<E"OF"
                // both turn expansion off.
                quoted = quoted || part.quoted;
                // The delimiter is not expanded, so <<$X ends at a line reading "$X".
                delimiter += part.kind == WordPart::Kind::Literal ? part.text : "$" + part.text;
            }
            r.fd = fd < 0 ? 0 : fd;
            r.op = Redirect::Op::HereDoc;
            r.here_body = std::make_shared<Word>();
            pending_.push_back({r.here_body, delimiter, strip_tabs, !quoted});
            cmd.redirects.push_back(std::move(r));
            return true;
        }
        if (peek() == '<') {
            ++pos_;
            r.fd = fd < 0 ? 0 : fd;
            r.op = Redirect::Op::In;
            if (peek() == '&') {
                ++pos_;
                r.op = Redirect::Op::Dup;
                parse_dup_target(r);
                cmd.redirects.push_back(std::move(r));
                return true;
            }
        } else {
            ++pos_;
            r.fd = fd < 0 ? 1 : fd;
            r.op = Redirect::Op::Out;
            if (peek() == '>') {
                ++pos_;
                r.op = Redirect::Op::Append;
            } else if (peek() == '|') {
                // ">|" is stored just like ">".
                ++pos_;
            } else if (peek() == '&' && !both) {
                ++pos_;
                r.op = Redirect::Op::Dup;
                parse_dup_target(r);
                cmd.redirects.push_back(std::move(r));
                return true;
            }
        }
        skip_blanks();
        if (at_end() || peek() == '\n' || is_operator_char(peek())) fail("missing file name after redirect");
        r.target = parse_word();
        cmd.redirects.push_back(r);
        // "&> f" is stored as "> f" followed by "2>&1". The order matters if redirects are applied
        // in turn, as descriptor 2 has to copy 1 after it points at the file.
        if (both) {
            Redirect err;
            err.fd = 2;
            err.op = Redirect::Op::Dup;
            err.dup_fd = 1;
            cmd.redirects.push_back(std::move(err));
        }
        return true;
    }

    void parse_dup_target(Redirect& r) {
        skip_blanks();
        if (peek() == '-') {
            ++pos_;
            r.dup_fd = -1;
            return;
        }
        std::size_t start = pos_;
        while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
        // Only a number or '-' may follow, so ">&name" is refused.
        if (pos_ == start) fail("bad file descriptor in redirect");
        r.dup_fd = std::stoi(std::string(s_.substr(start, pos_ - start)));
    }

    static void append_literal(Word& w, char c, bool quoted) {
        // Neighbouring literals merge only when their quoting agrees: a\*b becomes three parts,
        // with just the '*' quoted, so the difference survives until expansion.
        if (w.parts.empty() || w.parts.back().kind != WordPart::Kind::Literal || w.parts.back().quoted != quoted)
            w.parts.push_back({WordPart::Kind::Literal, {}, quoted});
        w.parts.back().text += c;
    }

    // Joins adjacent pieces into one word, so a"b"$c is a single Word. If it starts on a blank,
    // newline or operator, it returns no parts and does not move.
    Word parse_word() {
        Word w;
        while (!at_end()) {
            char c = peek();
            if (is_blank(c) || c == '\n' || is_operator_char(c)) break;
            if (c == '\\') {
                if (peek(1) == '\n') {
                    pos_ += 2;
                    continue;
                }
                // A lone backslash at the very end of the text is dropped.
                if (pos_ + 1 >= s_.size()) {
                    ++pos_;
                    break;
                }
                append_literal(w, peek(1), true);
                pos_ += 2;
            } else if (c == '\'') {
                std::size_t end = s_.find('\'', pos_ + 1);
                if (end == std::string_view::npos) fail_unclosed("no closing quote");
                // Added directly rather than through append_literal, so that '' still leaves an
                // empty quoted part. Nothing is escaped inside single quotes.
                w.parts.push_back({WordPart::Kind::Literal, std::string(s_.substr(pos_ + 1, end - pos_ - 1)), true});
                pos_ = end + 1;
            } else if (c == '"') {
                ++pos_;
                parse_double_quoted(w);
            } else if (c == '$') {
                parse_dollar(w, false);
            } else if (c == '`') {
                parse_backtick(w, false);
            } else {
                append_literal(w, c, false);
                ++pos_;
            }
        }
        return w;
    }

    void parse_double_quoted(Word& w) {
        // An empty "" still makes a (possibly empty) field.
        w.parts.push_back({WordPart::Kind::Literal, {}, true});
        for (;;) {
            if (at_end()) fail("no closing quote");
            char c = peek();
            if (c == '"') {
                ++pos_;
                return;
            }
            if (c == '\\') {
                char n = peek(1);
                if (n == '$' || n == '`' || n == '"' || n == '\\') {
                    append_literal(w, n, true);
                    pos_ += 2;
                } else if (n == '\n') {
                    pos_ += 2;
                } else {
                    // Before other characters the backslash is kept, and the next character is
                    // read as usual: "\n" stays two characters.
                    append_literal(w, c, true);
                    ++pos_;
                }
            } else if (c == '$') {
                parse_dollar(w, true);
            } else if (c == '`') {
                parse_backtick(w, true);
            } else {
                append_literal(w, c, true);
                ++pos_;
            }
        }
    }

    void parse_dollar(Word& w, bool quoted) {
        char n = peek(1);
        if (n == '?' || n == '$' || n == '#' || n == '!' || n == '@' || n == '*' || n == '-' ||
            std::isdigit(static_cast<unsigned char>(n))) {
            // Takes a single character, so "$12" is the variable 1 followed by the text "2";
            // "${12}" names 12.
            w.parts.push_back({WordPart::Kind::Variable, std::string(1, n), quoted});
            pos_ += 2;
        } else if (is_name_start(n)) {
            std::size_t i = pos_ + 1;
            while (i < s_.size() && is_name_char(s_[i])) ++i;
            w.parts.push_back({WordPart::Kind::Variable, std::string(s_.substr(pos_ + 1, i - pos_ - 1)), quoted});
            pos_ = i;
        } else if (n == '{') {
            std::size_t end = s_.find('}', pos_ + 2);
            if (end == std::string_view::npos) fail_unclosed("missing '}'");
            std::string name(s_.substr(pos_ + 2, end - pos_ - 2));
            // Only plain names and a few special ones pass; operators inside the braces, as in
            // "${X:-y}", are refused as a bad substitution.
            bool ok = !name.empty() && (name == "?" || name == "#" || name == "$" || is_name_start(name[0]) ||
                                        std::isdigit(static_cast<unsigned char>(name[0])));
            for (char ch : name)
                if (!is_name_char(ch) && name.size() > 1) ok = false;
            if (!ok) fail("${" + name + "}: bad substitution");
            w.parts.push_back({WordPart::Kind::Variable, name, quoted});
            pos_ = end + 1;
        } else if (n == '(' && peek(2) == '(') {
            std::size_t end = pos_ + 3;
            // Counts inner parentheses so that only "))" at depth zero ends the text: "$(( (1+2)*3
            // ))" yields " (1+2)*3 ".
            for (int depth = 0;; ++end) {
                if (end + 1 >= s_.size()) fail_unclosed("missing '))'");
                if (s_[end] == '(') ++depth;
                else if (s_[end] == ')' && depth == 0 && s_[end + 1] == ')') break;
                else if (s_[end] == ')') --depth;
            }
            w.parts.push_back({WordPart::Kind::Arithmetic, std::string(s_.substr(pos_ + 3, end - pos_ - 3)), true});
            pos_ = end + 2;
        } else if (n == '(') {
            pos_ += 2;
            std::size_t start = pos_;
            // Parsing is what finds the right ')': one inside quotes, as in $(echo ")"), or after
            // a case pattern does not end the substitution.
            List inner = parse_list(true);
            (void)inner;  // parsed now for its syntax; run from its text later
            skip_separators();
            if (peek() != ')') fail("missing ')'");
            w.parts.push_back({WordPart::Kind::Command, std::string(s_.substr(start, pos_ - start)), quoted});
            ++pos_;
        } else {
            // A '$' that starts no expansion is ordinary text, as in "a$ b".
            append_literal(w, '$', quoted);
            ++pos_;
        }
    }

    void parse_backtick(Word& w, bool quoted) {
        std::string inner;
        ++pos_;
        for (;;) {
            if (at_end()) fail("no closing '`'");
            char c = peek();
            if (c == '`') {
                ++pos_;
                break;
            }
            // Removes one level of escaping, which is what allows nesting: an inner \` becomes a
            // plain backtick that the parse below reads as a nested substitution.
            if (c == '\\' && (peek(1) == '`' || peek(1) == '\\' || peek(1) == '$')) {
                inner += peek(1);
                pos_ += 2;
                continue;
            }
            inner += c;
            ++pos_;
        }
        ParseResult check = parse(inner);
        // Cuts off the "syntax error: " prefix, which the outer parse() adds again.
        if (!check.list) fail(check.error.substr(check.error.find(": ") + 2));
        w.parts.push_back({WordPart::Kind::Command, std::move(inner), quoted});
    }
};

}  // namespace

// Reports syntax errors in the result instead of throwing. It is also called by parse_backtick, so
// nested backticks recurse through here.
ParseResult parse(std::string_view text) {
    try {
        Parser parser(text);
        return {parser.parse_all(), {}};
    } catch (const SyntaxError& e) {
        return {std::nullopt, "syntax error: " + e.message, e.at_end};
    } catch (const std::exception& e) {
        // Leaves incomplete false, so an out-of-range descriptor number is a final error and not a
        // request for more lines.
        return {std::nullopt, std::string("syntax error: ") + e.what()};
    }
}

}  // namespace tessaro::sim::shell
