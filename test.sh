#!/bin/sh
# Installs what the project needs, builds everything and runs the whole test suite, then the sanitizer
# stage. Both stages run whatever the other gave (a failing case of the first must not hide the memory
# checking of the second); the exit status is the worse of the two.
set -eu
cd "$(dirname "$0")"
./tools/setup-deps.sh
BUILD_DIR="${BUILD_DIR:-build}"
# Lets ccache reuse objects across clones of the tree on one machine (CI builds a fresh clone).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORATH_DEBUG_INFO=lines -DVELMORATH_TESTS=ON -DVELMORATH_BENCH=ON
cmake --build "$BUILD_DIR"
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" || status=1

# Sanitizer stage: in one clang tree instrumented with ASan and UBSan, the libFuzzer programs of fuzz/
# run for a few seconds each over their seed corpora, and the unit tests of the readers of outside
# input (CTest label "parser") run as they do above. Only those targets are built. FUZZ_SMOKE=0 skips it.
if [ "${FUZZ_SMOKE:-1}" != "0" ]; then
    FUZZ_DIR="${BUILD_DIR}-fuzz"
    if CC=clang CXX=clang++ cmake -S . -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVELMORATH_DEBUG_INFO=lines -DVELMORATH_TESTS=ON -DVELMORATH_BENCH=OFF -DVELMORATH_FUZZ=ON &&
        cmake --build "$FUZZ_DIR" --target vm_fuzz_all vm_parser_tests; then
        ctest --test-dir "$FUZZ_DIR" -L "^(fuzz|parser)\$" --output-on-failure -j "$(nproc)" || status=1
    else
        status=1
    fi
fi
if [ "$status" -ne 0 ]; then
    echo "test.sh: some tests failed (see above)" >&2
fi
exit "$status"
