#!/bin/sh
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it prints nothing and changes nothing.
set -eu

PACKAGES="
build-essential cmake ninja-build ccache pkg-config python3 locales
clang libclang-rt-dev
libgtest-dev libgmock-dev libbenchmark-dev
zlib1g-dev libexpat1-dev expat libxml2-utils libcurl4-openssl-dev libssl-dev
libyuv-dev libswscale-dev libavutil-dev libavcodec-dev libavformat-dev ffmpeg
libsecret-1-dev libsecret-tools gnome-keyring dbus dbus-x11
libpng-dev libjpeg-dev
xcvt edid-decode sox
qt6-base-dev qt6-tools-dev libqt6opengl6-dev xvfb xauth
qt6-image-formats-plugins poppler-utils
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
