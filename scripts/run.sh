#!/bin/sh
# Installs what is needed, builds everything and runs the simulated devices
# in the default node directory, where programs find them by themselves
# ($XDG_RUNTIME_DIR/halcyx for a user, /run/halcyx for root):
#   - the PCIe driver host Quensa with its default configuration
#     (mac/driver/host/quensa.conf): a second-generation board that needs a
#     firmware upgrade, whose three grabbers show the simulated device's
#     colour bars, and an up-to-date one capturing a moving 1920x1080 60 Hz
#     source by DMA;
#   - the USB grabber stand-in serving two grabbers as halcyx60 and halcyx61.
# Both run until interrupted (Ctrl-C).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD=build/rel
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
echo "Built into $BUILD. The capture application does not exist yet; run the"
echo "tests with ./scripts/test.sh."
echo "Starting the driver host and the simulated USB grabbers. Ctrl-C stops them."
"$BUILD/mac/driver/host/Quensa" mac/driver/host/quensa.conf &
QUENSA=$!
trap 'kill "$QUENSA" 2>/dev/null || true; wait "$QUENSA" 2>/dev/null || true' EXIT INT TERM
"$BUILD/sim/halcyx_usbsim" --first 60 --grabbers 2 || true
