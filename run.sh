#!/bin/sh
# Installs what the project needs, builds the runtime and runs it on its built-in default.
set -eu
cd "$(dirname "$0")"
./tools/setup-deps.sh
BUILD_DIR="${BUILD_DIR:-build-run}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORATH_TESTS=OFF -DVELMORATH_BENCH=OFF
cmake --build "$BUILD_DIR" --target velmorath
exec "$BUILD_DIR/app/velmorath" "$@"
