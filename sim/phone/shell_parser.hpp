// The shell's grammar: a command text becomes lists of and-or chains of
// pipelines of commands, with words kept as parts (literal text, variables,
// command substitutions) so that expansion happens when each command runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::sim::shell {

struct WordPart {
    enum class Kind { Literal, Variable, Command, Arithmetic };
    Kind kind = Kind::Literal;
    std::string text;     // the literal, the variable name, the substituted command or arithmetic text
    bool quoted = false;  // inside quotes: never split into fields
};

struct Word {
    std::vector<WordPart> parts;
};

struct Redirect {
    enum class Op { Out, Append, In, Dup, HereDoc };
    int fd = 1;           // the descriptor redirected (2 in 2>...)
    Op op = Op::Out;
    Word target;          // file name for Out / Append / In
    int dup_fd = -1;      // for Dup (2>&1 -> 1); -1 closes (>&-)
    std::shared_ptr<Word> here_body;  // for HereDoc (<<EOF ... EOF): filled once its lines are read
};

struct List;

struct Command {
    // A simple command: NAME=value prefixes, words, redirects in source order.
    std::vector<std::pair<std::string, Word>> assignments;
    std::vector<Word> words;
    std::vector<Redirect> redirects;
    // A ( ... ) subshell or { ...; } group instead of words.
    std::shared_ptr<List> group;
    bool subshell = false;

    // Compound commands: if / for / while / until.
    enum class Kind { Simple, Group, If, For, While, Until, Case };
    Kind kind = Kind::Simple;
    std::vector<std::shared_ptr<List>> conditions;  // if / elif conditions; the loop condition
    std::vector<std::shared_ptr<List>> bodies;      // then-parts; the loop body
    std::shared_ptr<List> else_body;
    std::string for_variable;
    std::vector<Word> for_words;
    bool for_has_in = false;  // without "in", a for loop walks "$@"
    // case WORD in PATTERN|PATTERN) LIST ;; ... esac: the word is for_words[0],
    // each arm's patterns go with bodies[i].
    std::vector<std::vector<Word>> case_patterns;
};

struct Pipeline {
    bool negated = false;
    std::vector<Command> commands;
};

struct AndOr {
    enum class Link { And, Or };
    std::vector<Pipeline> pipelines;
    std::vector<Link> links;  // links[i] joins pipelines[i] and pipelines[i + 1]
};

struct List {
    std::vector<AndOr> items;
};

struct ParseResult {
    std::optional<List> list;
    std::string error;        // e.g. "syntax error: unexpected '|'"
    bool incomplete = false;  // the error is that the text ended early (open quote, if, loop, pipe)
};

ParseResult parse(std::string_view text);

}  // namespace tessaro::sim::shell
