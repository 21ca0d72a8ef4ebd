#!/bin/sh
# Installs what the project needs, builds everything and runs the whole test suite.
set -eu
cd "$(dirname "$0")"
./tools/setup-deps.sh
BUILD_DIR="${BUILD_DIR:-build}"
# Lets ccache reuse objects across clones of the tree on one machine (CI builds a fresh clone).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORATH_DEBUG_INFO=lines -DVELMORATH_TESTS=ON -DVELMORATH_BENCH=ON
cmake --build "$BUILD_DIR"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"

# Fuzz smoke stage: the libFuzzer programs of fuzz/ built with clang (ASan, UBSan) in their own
# folder, each run for a few seconds over its seed corpus. FUZZ_SMOKE=0 skips it.
if [ "${FUZZ_SMOKE:-1}" != "0" ]; then
    FUZZ_DIR="${BUILD_DIR}-fuzz"
    CC=clang CXX=clang++ cmake -S . -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORATH_DEBUG_INFO=lines \
        -DVELMORATH_TESTS=OFF -DVELMORATH_BENCH=OFF -DVELMORATH_FUZZ=ON
    cmake --build "$FUZZ_DIR" --target vm_fuzz_all
    ctest --test-dir "$FUZZ_DIR" -L fuzz --output-on-failure -j "$(nproc)"
fi
