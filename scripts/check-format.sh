#!/usr/bin/env bash
# Fails, listing the files, when any C++ source differs from .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
clang-format-19 --dry-run --Werror "${files[@]}"
echo "check-format: ${#files[@]} files match .clang-format"
