#!/usr/bin/env bash
# g++ 12 miscompiles a co_await inside a condition or a larger expression
# (if/while conditions, &&, ||, ?:): the program crashes at run time. This
# check lists such lines so they are rewritten as one co_await per statement.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern='(\b(if|while)\s*\(\s*!?\s*co_await\b)|((&&|\|\||\?)\s*co_await\b)'
if hits=$(grep -rnE "$pattern" src sim --include='*.cpp' --include='*.hpp'); then
  echo "co_await inside a condition or expression (g++ 12 miscompiles it):"
  echo "$hits"
  exit 1
fi
echo "no co_await inside conditions"
