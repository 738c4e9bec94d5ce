#!/bin/sh
# The host program's screenshot under a file-size limit smaller than the
# picture: the host names the file and the cause and exits 1, and the folder
# holds only the older screenshot, unchanged.
#   host_screenshot_limit.sh PREFPANEHOST PANE FOLDER
set -u
host=$1
pane=$2
dir=$3
rm -rf "$dir"
mkdir -p "$dir"
printf 'an older screenshot' >"$dir/shot.png"
# 2048 bytes (ulimit -f counts blocks of 512 bytes): less than the window's
# picture takes. The host ignores SIGXFSZ itself.
(ulimit -f 4 && exec "$host" "$pane" --screenshot "$dir/shot.png") >"$dir.out" 2>&1
status=$?
cat "$dir.out"
fail=0
[ "$status" -eq 1 ] || { echo "FAIL: exit status $status, not 1"; fail=1; }
grep -q "prefpanehost: cannot write $dir/shot.png: File too large" "$dir.out" ||
    { echo "FAIL: no message naming the file and the cause"; fail=1; }
[ "$(ls -A "$dir")" = shot.png ] || { echo "FAIL: the folder holds: $(ls -A "$dir" | tr '\n' ' ')"; fail=1; }
[ "$(cat "$dir/shot.png")" = 'an older screenshot' ] || { echo "FAIL: the older screenshot changed"; fail=1; }
[ "$fail" -eq 0 ] && echo "PASS"
exit "$fail"
