#!/bin/sh
# Installs what is needed, builds everything and runs the built-in simulated
# device: the USB grabber stand-in serving two grabbers in a temporary node
# directory until interrupted (Ctrl-C).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD=build/rel
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
NODES=$(mktemp -d "${TMPDIR:-/tmp}/halcyx-nodes.XXXXXX")
chmod 755 "$NODES"
trap 'rm -rf "$NODES"' EXIT INT TERM
echo "Built into $BUILD. The capture application does not exist yet; run the"
echo "tests with ./scripts/test.sh."
echo "Starting the simulated USB grabbers. Programs reach them with"
echo "  HALCYX_DEV_DIR=$NODES"
echo "(grabbers halcyx0 and halcyx1). Ctrl-C stops them."
"$BUILD/sim/halcyx_usbsim" --dir "$NODES" --grabbers 2 || true
