#!/bin/sh
# Installs every Debian package the project builds, tests and benchmarks with.
# Idempotent: packages already present are left as they are.
set -eu

PACKAGES="
build-essential cmake ninja-build ccache mold pkg-config python3 dpkg
libgtest-dev libgmock-dev libbenchmark-dev valgrind
libsdl2-dev libtoml11-dev libfmt-dev nlohmann-json3-dev zlib1g-dev libwebp-dev libstb-dev libxxhash-dev
libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
liblzma-dev libzstd-dev libflac-dev libssl-dev
libgl-dev libegl-dev libopengl-dev libgl1-mesa-dri libegl-mesa0 mesa-utils xvfb xauth glslang-tools
openbox x11-utils xdotool imagemagick libpng-dev libpng-tools libx11-dev
gcc-mipsel-linux-gnu binutils-mipsel-linux-gnu tcc
genisoimage xorriso mame-tools zip unzip gzip xdelta3 ffmpeg
clang libclang-rt-14-dev
libjpeg62-turbo-dev webp xxhash pngcheck libeigen3-dev
fonts-dejavu-core python3-fonttools python3-pil
"

# One query for all of them (a query per package costs seconds on a busy machine); a package the
# package database does not know is simply not in the answer.
# shellcheck disable=SC2086
installed=" $(dpkg-query -W -f='${db:Status-Abbrev}${Package}\n' $PACKAGES 2>/dev/null | sed -n 's/^.i. *//p' |
    tr '\n' ' ') "
missing=""
for p in $PACKAGES; do
    case "$installed" in
    *" $p "*) ;;
    *) missing="$missing $p" ;;
    esac
done

if [ -z "$missing" ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
# shellcheck disable=SC2086
$SUDO apt-get install -y --no-install-recommends $missing
