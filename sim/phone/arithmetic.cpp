// Precedence-climbing evaluator for $(( ... )).
#include "phone/arithmetic.hpp"

#include <cctype>
#include <stdexcept>

namespace tessaro::sim::shell {

namespace {

// Evaluates an integer expression directly from its text, without building a tree. The evaluator
// moves one position through the text: unary() reads an operand with its prefixes, and binary()
// joins operands by precedence, each calling the other for parentheses and right-hand sides.
// Variables are fetched through a callback at the moment they are read. Syntax and arithmetic
// errors are thrown as one exception type, which evaluate_arithmetic turns into the error text of
// its result.
struct ArithmeticError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Good for a single run, since the position is never reset. It keeps a view of the text and a
// reference to the callback, so both must outlive it.
class Evaluator {
public:
    Evaluator(std::string_view text, const std::function<std::string(const std::string&)>& variable)
        : s_(text), variable_(variable) {}

    long long run() {
        long long v = binary(0);
        skip();
        // Text left after a full expression is an error: in "1 2" the operand 1 is complete and
        // the 2 remains.
        if (pos_ < s_.size()) throw ArithmeticError("syntax error in expression");
        return v;
    }

private:
    std::string_view s_;
    const std::function<std::string(const std::string&)>& variable_;
    std::size_t pos_ = 0;
    int depth_ = 0;

    void skip() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }

    // Operators by precedence level, lowest first.
    static int level(std::string_view op) {
        if (op == "||") return 1;
        if (op == "&&") return 2;
        if (op == "|") return 3;
        if (op == "^") return 4;
        if (op == "&") return 5;
        if (op == "==" || op == "!=") return 6;
        if (op == "<" || op == "<=" || op == ">" || op == ">=") return 7;
        if (op == "<<" || op == ">>") return 8;
        if (op == "+" || op == "-") return 9;
        if (op == "*" || op == "/" || op == "%") return 10;
        return 0;
    }

    std::string_view peek_operator() {
        skip();
        // Two-character operators come first. Otherwise "<=" would be taken as "<" and leave a
        // stray "=" behind.
        static const std::string_view ops[] = {"||", "&&", "==", "!=", "<=", ">=", "<<", ">>", "|", "^", "&",
                                               "<",  ">",  "+",  "-",  "*",  "/",  "%"};
        for (auto op : ops)
            if (s_.substr(pos_, op.size()) == op) return op;
        return {};
    }

    long long apply(std::string_view op, long long a, long long b) {
        if (op == "||") return a || b;
        if (op == "&&") return a && b;
        if (op == "|") return a | b;
        if (op == "^") return a ^ b;
        if (op == "&") return a & b;
        if (op == "==") return a == b;
        if (op == "!=") return a != b;
        if (op == "<") return a < b;
        if (op == "<=") return a <= b;
        if (op == ">") return a > b;
        if (op == ">=") return a >= b;
        // The count is masked to 0..63, because shifting by 64 or more is undefined: 1 << 64 gives
        // 1. Shifting as unsigned keeps the sign bit out of the matter.
        if (op == "<<") return static_cast<long long>(static_cast<unsigned long long>(a) << (b & 63));
        if (op == ">>") return a >> (b & 63);
        // Sums, differences and products are computed unsigned so that overflow wraps around
        // instead of being undefined.
        if (op == "+") return static_cast<long long>(static_cast<unsigned long long>(a) + static_cast<unsigned long long>(b));
        if (op == "-") return static_cast<long long>(static_cast<unsigned long long>(a) - static_cast<unsigned long long>(b));
        if (op == "*") return static_cast<long long>(static_cast<unsigned long long>(a) * static_cast<unsigned long long>(b));
        // Only "/" and "%" get this far.
        if (b == 0) throw ArithmeticError("division by zero");
        if (b == -1) return op == "/" ? -a : 0;  // avoids the overflow trap of LLONG_MIN / -1
        return op == "/" ? a / b : a % b;
    }

    // Takes operators that bind tighter than min_level. In 2+3*4 the right side of "+" is read
    // with level 9, so it takes in "*" (10) and yields 12, giving 14. An operator of equal level
    // ends the inner call, which makes 10-3-2 group as (10-3)-2 = 5.
    long long binary(int min_level) {
        long long left = unary();
        for (;;) {
            auto op = peek_operator();
            int lv = level(op);
            if (op.empty() || lv <= min_level) return left;
            pos_ += op.size();
            long long right = binary(lv);
            left = apply(op, left, right);
        }
    }

    long long unary() {
        skip();
        if (pos_ >= s_.size()) throw ArithmeticError("syntax error in expression");
        char c = s_[pos_];
        if (c == '-' || c == '+' || c == '!' || c == '~') {
            ++pos_;
            long long v = unary();
            return c == '-' ? static_cast<long long>(0ull - static_cast<unsigned long long>(v)) : c == '+' ? v : c == '!' ? !v : ~v;
        }
        if (c == '(') {
            // Bounds the recursion through parentheses: 64 open levels are accepted, the 65th is
            // refused.
            if (++depth_ > 64) throw ArithmeticError("expression too deep");
            ++pos_;
            long long v = binary(0);
            skip();
            if (pos_ >= s_.size() || s_[pos_] != ')') throw ArithmeticError("missing ')'");
            ++pos_;
            --depth_;
            return v;
        }
        // Takes letters along with the digits so that 0x1F stays in one piece; 12ab is also read
        // whole and then rejected by number().
        if (std::isdigit(static_cast<unsigned char>(c))) {
            std::size_t start = pos_;
            while (pos_ < s_.size() && std::isalnum(static_cast<unsigned char>(s_[pos_]))) ++pos_;
            return number(std::string(s_.substr(start, pos_ - start)));
        }
        // The dollar sign is optional, so $x and x read the same variable.
        if (c == '$') ++pos_;
        if (pos_ < s_.size() && (std::isalpha(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) {
            std::size_t start = pos_;
            while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) ++pos_;
            std::string value = variable_(std::string(s_.substr(start, pos_ - start)));
            try {
                // A bad value counts as 0 here, whereas a bad literal in the expression is an
                // error.
                return value.empty() ? 0 : number(value);
            } catch (const ArithmeticError&) {
                return 0;
            }
        }
        throw ArithmeticError("syntax error in expression");
    }

    static long long number(const std::string& text) {
        try {
            std::size_t used = 0;
            // Base 0 lets the prefix choose: 0x10 is 16 and 010 is 8. In 08 only the "0" is
            // consumed, so the length check below rejects it. Values out of range throw and end in
            // the same error.
            long long v = std::stoll(text, &used, 0);
            if (used == text.size()) return v;
        } catch (...) {
        }
        throw ArithmeticError("bad number '" + text + "'");
    }
};

}  // namespace

ArithmeticResult evaluate_arithmetic(std::string_view expression,
                                     const std::function<std::string(const std::string&)>& variable) {
    try {
        // Only ArithmeticError is caught, so an exception of another type from the variable
        // callback passes through to the caller.
        return {Evaluator(expression, variable).run(), {}};
    } catch (const ArithmeticError& e) {
        return {std::nullopt, e.what()};
    }
}

}  // namespace tessaro::sim::shell
