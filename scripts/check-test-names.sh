#!/bin/bash
# Checks that every GoogleTest program in a build lists the same test names on
# every run and that the names and printed parameters read as words: no raw
# bytes ("48-byte object <...>"), no addresses, no case named only by its index.
# Usage: scripts/check-test-names.sh [BUILD_DIR] [-v]   (default build/asan)
# Exit status 0 when every program passes.
set -u
build=${1:-build/asan}
verbose=${2:-}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
bytes='-byte object|GetParam\(\) = .*(0x[0-9a-f]{12}([^0-9a-fA-F]|$)|pointing to)'
numbered='^[^ ]+\.[^ /]+/[0-9]+( |$)'
programs=0 unstable=0 tests=0 raw=0 index=0
while IFS= read -r prog; do
  "$prog" --gtest_list_tests >"$out/a" 2>/dev/null || continue
  grep -q '^[A-Za-z]' "$out/a" || continue
  "$prog" --gtest_list_tests >"$out/b" 2>/dev/null
  programs=$((programs + 1))
  name=${prog#"$build"/}
  if ! cmp -s "$out/a" "$out/b"; then
    unstable=$((unstable + 1))
    echo "lists differently on each run: $name"
    [ -n "$verbose" ] && diff "$out/a" "$out/b" | head -6
  fi
  # Full names: the suite line, then each case line under it.
  awk '/^[^ ]/ { s = $1; next } /^  / { sub(/^  /, ""); print s $0 }' "$out/a" >"$out/full"
  tests=$((tests + $(wc -l <"$out/full")))
  r=$(grep -E -c -- "$bytes" "$out/full")
  n=$(grep -E -c -- "$numbered" "$out/full")
  raw=$((raw + r))
  index=$((index + n))
  if [ $((r + n)) -gt 0 ]; then
    echo "$name: $r with raw bytes or addresses, $n named by index"
    [ -n "$verbose" ] && grep -E -- "$bytes|$numbered" "$out/full" | cut -c1-160 | head -5 | sed 's/^/  /'
  fi
done < <(find "$build" -type f -executable -name '*_tests' | sort)
echo "$programs programs, $tests tests: $unstable list differently on each run," \
     "$raw show raw bytes or addresses, $index are named by index"
[ "$programs" -gt 0 ] && [ $((unstable + raw + index)) -eq 0 ]
