#!/bin/sh
# Installs what the project needs, builds the runtime and runs it on its built-in default: the sample game.
# A built tree starts in seconds: the package check is one query, the build folder is configured only
# while it has no build files (ninja configures again by itself when a CMakeLists.txt changed), and
# ninja rebuilds only what changed.
set -eu
cd "$(dirname "$0")"
./tools/setup-deps.sh
BUILD_DIR="${BUILD_DIR:-build-run}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORATH_TESTS=OFF -DVELMORATH_BENCH=OFF
fi
cmake --build "$BUILD_DIR" --target velmorath
# Without arguments: the sample game's disc, in a window when a display exists, headless otherwise.
if [ "$#" -eq 0 ]; then
    set -- --disc "$BUILD_DIR/app/disc/sample.cue"
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
        set -- --headless "$@"
    fi
fi
exec "$BUILD_DIR/app/velmorath" "$@"
