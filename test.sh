#!/bin/sh
# Installs what the project needs, builds everything and runs the whole test suite.
set -eu
cd "$(dirname "$0")"
./tools/setup-deps.sh
BUILD_DIR="${BUILD_DIR:-build}"
# Lets ccache reuse objects across clones of the tree on one machine (CI builds a fresh clone).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORATH_TESTS=ON -DVELMORATH_BENCH=ON
cmake --build "$BUILD_DIR"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
