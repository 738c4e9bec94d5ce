#!/bin/bash
# Checks that every GoogleTest program in a build lists the same test names on
# every run and that the names and printed parameters read as words: no raw
# bytes ("48-byte object <...>"), no addresses, no case named only by its index.
# Usage: scripts/check-test-names.sh [BUILD_DIR] [-v]   (default build/asan)
# In a CTest build only the programs ctest runs are checked.
# Exit status 0 when every program passes.
set -u
build=${1:-build/asan}
verbose=${2:-}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
bytes='-byte object|GetParam\(\) = .*(0x[0-9a-f]{12}([^0-9a-fA-F]|$)|pointing to)'
numbered='^[^ ]+\.[^ /]+/[0-9]+( |$)'
programs=0 unstable=0 tests=0 raw=0 index=0
# The test programs ctest runs in this build: a program left behind by an
# earlier build (a renamed or removed test) is not looked at. A folder that is
# no CTest build is searched for programs instead.
list_programs() {
  if [ -f "$build/CTestTestfile.cmake" ]; then
    ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, os, sys
build = os.path.realpath(sys.argv[1])
programs = set()
for test in json.load(sys.stdin).get("tests", []):
    for word in test.get("command") or []:
        path = os.path.realpath(word)
        if (path.startswith(build + os.sep) and path.endswith("_tests")
                and os.path.isfile(path) and os.access(path, os.X_OK)):
            programs.add(os.path.join(sys.argv[1], os.path.relpath(path, build)))
print("\n".join(sorted(programs)))' "$build"
  else
    find "$build" -type f -executable -name '*_tests' | sort
  fi
}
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
done < <(list_programs)
echo "$programs programs, $tests tests: $unstable list differently on each run," \
     "$raw show raw bytes or addresses, $index are named by index"
[ "$programs" -gt 0 ] && [ $((unstable + raw + index)) -eq 0 ]
