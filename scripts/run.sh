#!/bin/sh
# Installs what is needed, builds, and runs the capture application Halcyx on
# the simulated devices, serving a temporary node directory: the PCIe driver
# host Quensa with its default configuration (mac/driver/host/quensa.conf: a
# second-generation board that needs a firmware upgrade, whose grabbers show
# the simulated device's colour bars, and an up-to-date one capturing a moving
# 1920x1080 60 Hz source by DMA, with tones on its audio inputs) and the USB
# grabber stand-in (two USB grabbers). Without a display Halcyx runs under Xvfb and a screenshot is
# written after a few seconds. Quitting Halcyx, or Ctrl-C, stops everything
# this script started. BUILD=<folder> runs an existing build instead (an absolute
# path, or one from the source's top folder).
# Halcyx keeps its settings for this run in the temporary folder: its update
# check asks 127.0.0.1 only (nothing answers there) and never by itself.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD=${BUILD:-build/rel}
# An absolute path, or one from the source's top folder.
case $BUILD in
/*) ;;
*) BUILD="$PWD/$BUILD" ;;
esac
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
# Halcyx and the simulated devices it runs on, and every other program
# the notes in docs/ run from build/rel: the firmware upgrade, the network grabber,
# the assistant, the plug-ins with their host programs, the uninstaller, the
# test board's driver host and (with the benchmarks) the window benchmark.
TARGETS="Halcyx halcyx_usbsim Quensa quensa_testhost Flashkin qon_sim ImbrexAssistant NorvaneCMIO cmiohost ixcheck
    QuickHalcyx qthost NorvanePrefsPane prefpanehost Uninstall halcyx-uninstall-helper"
if grep -q '^HALCYX_BENCH:BOOL=ON' "$BUILD/CMakeCache.txt"; then TARGETS="$TARGETS halcyx_window_fps"; fi
# shellcheck disable=SC2086
cmake --build "$BUILD" -j "$(nproc)" --target $TARGETS

WORK=$(mktemp -d "${TMPDIR:-/tmp}/halcyx-run.XXXXXX")
NODES="$WORK/nodes"
mkdir -m 700 "$NODES"
HELPERS=""
cleanup() {
    trap - EXIT INT TERM
    for pid in $HELPERS; do kill "$pid" 2>/dev/null || true; done
    for pid in $HELPERS; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The driver host first (its boards' grabbers become halcyx0-2 and halcyx4-6),
# then the USB grabbers as halcyx60 and halcyx61 (each waited for up to 30 s,
# for a loaded machine): the device list opens the
# highest node first, so the first window shows a USB grabber's live picture;
# the others are a click away in the device drawer.
"$BUILD/mac/driver/host/Quensa" --dir "$NODES" mac/driver/host/quensa.conf >"$WORK/quensa.log" 2>&1 &
HELPERS="$HELPERS $!"
for _ in $(seq 300); do grep -q serving "$WORK/quensa.log" 2>/dev/null && break; sleep 0.1; done
"$BUILD/sim/halcyx_usbsim" --dir "$NODES" --grabbers 2 --first 60 >"$WORK/usbsim.log" 2>&1 &
HELPERS="$HELPERS $!"
for _ in $(seq 300); do [ -S "$NODES/halcyx61" ] && break; sleep 0.1; done
cat "$WORK/quensa.log"
echo "Simulated devices in $NODES: $(ls "$NODES" | tr '\n' ' ')"

export HALCYX_DEV_DIR="$NODES"
# The settings of this run: no address outside this machine is contacted.
mkdir -m 700 "$WORK/config"
cat >"$WORK/config/org.halcyx.Halcyx.ini" <<'EOF'
[General]
UpdateDisableSilentChecks=true
UpdateServer=http://127.0.0.1:9
EOF
export XDG_CONFIG_HOME="$WORK/config"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    echo "Starting Halcyx; quit it (or press Ctrl-C) to stop the simulated devices."
    "$BUILD/mac/gui/Halcyx" || true
else
    SHOT="$BUILD/halcyx-screenshot.png"
    echo "No display: Halcyx runs under Xvfb; Ctrl-C stops it and the simulated devices."
    SHOT="$SHOT" HALCYX="$BUILD/mac/gui/Halcyx" xvfb-run -a -s "-screen 0 1600x1000x24" sh -c '
        "$HALCYX" &
        app=$!
        sleep 5
        if ffmpeg -loglevel error -y -f x11grab -video_size 1600x1000 -i "$DISPLAY" -frames:v 1 "$SHOT"; then
            echo "Screenshot of the running application: $SHOT"
        fi
        wait $app' || true
fi
