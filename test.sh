#!/bin/sh
# Installs what the project needs, builds everything and runs the whole test suite, then the sanitizer
# stage. Both stages run whatever the other gave (a failing case of the first must not hide the memory
# checking of the second); the exit status is the worse of the two.
set -eu
cd "$(dirname "$0")"
./tools/setup-deps.sh
BUILD_DIR="${BUILD_DIR:-build}"
FUZZ_DIR="${BUILD_DIR}-fuzz"
# Lets ccache reuse objects across clones of the tree on one machine (CI builds a fresh clone).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORATH_DEBUG_INFO=lines -DVELMORATH_TESTS=ON -DVELMORATH_BENCH=ON
cmake --build "$BUILD_DIR"

# Sanitizer stage: in one clang tree instrumented with ASan and UBSan, the libFuzzer programs of fuzz/
# run over their known-good seeds (each parser must accept every one) and then for a few seconds each
# over their seed corpora, and the unit tests of the readers of outside input (CTest label "parser")
# run as they do in the first stage. Only those targets are built, at the
# lowest priority while the first stage's tests run: many of those wait on windows and programs, and
# the build takes the time they leave. FUZZ_SMOKE=0 skips the stage.
fuzz_build=""
if [ "${FUZZ_SMOKE:-1}" != "0" ]; then
    mkdir -p "$FUZZ_DIR"
    (
        CC=clang CXX=clang++ nice -n 19 cmake -S . -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DVELMORATH_DEBUG_INFO=lines -DVELMORATH_TESTS=ON -DVELMORATH_BENCH=OFF -DVELMORATH_FUZZ=ON &&
            nice -n 19 cmake --build "$FUZZ_DIR" --target vm_fuzz_all vm_parser_tests
    ) > "$FUZZ_DIR/build.log" 2>&1 &
    fuzz_build=$!
fi

status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" || status=1

if [ -n "$fuzz_build" ]; then
    if wait "$fuzz_build"; then
        ctest --test-dir "$FUZZ_DIR" -L "^(fuzz|parser)\$" --output-on-failure -j "$(nproc)" || status=1
    else
        cat "$FUZZ_DIR/build.log" >&2
        echo "test.sh: the sanitizer tree did not build" >&2
        status=1
    fi
fi
if [ "$status" -ne 0 ]; then
    echo "test.sh: some tests failed (see above)" >&2
fi
exit "$status"
