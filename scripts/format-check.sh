#!/usr/bin/env bash
# Checks that every C++ source of the repository is formatted as .clang-format
# says. Prints the files that differ and fails when there are any. With --fix,
# formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
  echo "format-check: $clang_format not found (install clang-format)" >&2
  exit 2
fi

mapfile -d '' sources < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h')
if [ "${#sources[@]}" -eq 0 ]; then
  echo "format-check: no sources found" >&2
  exit 2
fi

if [ "${1:-}" = "--fix" ]; then
  "$clang_format" -i --style=file "${sources[@]}"
  exit 0
fi

# One run for all files: starting clang-format once per file took half a
# minute. Each violation names its file at the start of a line.
status=0
report=$("$clang_format" --dry-run --Werror --style=file "${sources[@]}" 2>&1) || status=$?
mapfile -t unformatted < <(printf '%s\n' "$report" |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
if [ "$status" -ne 0 ] && [ "${#unformatted[@]}" -eq 0 ]; then
  printf '%s\n' "$report" >&2
  echo "format-check: $clang_format failed" >&2
  exit 2
fi
if [ "${#unformatted[@]}" -gt 0 ]; then
  printf 'format-check: %d of %d files are not formatted as .clang-format says:\n' \
    "${#unformatted[@]}" "${#sources[@]}" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "Run scripts/format-check.sh --fix to format them, or clang-format --dry-run <file> to see how." >&2
  exit 1
fi
echo "format-check: ${#sources[@]} files formatted"
