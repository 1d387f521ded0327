// $(( ... )): integer arithmetic as sh evaluates it, with variables looked up
// by name (unset or non-numeric ones count as 0).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::sim::shell {

struct ArithmeticResult {
    std::optional<long long> value;
    std::string error;  // e.g. "division by zero"
};

ArithmeticResult evaluate_arithmetic(std::string_view expression,
                                     const std::function<std::string(const std::string&)>& variable);

}  // namespace tessaro::sim::shell
