#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite, then once more under ASan and UBSan; runs the tests that
# run tasks side by side under ThreadSanitizer; builds everything for armhf and runs its unit tests under
# qemu-arm; then runs each fuzz target for 30 s (BRISA_FUZZ_SECONDS). Each leg's time is printed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$root/build"
jobs="$(nproc)"
total=$SECONDS

# leg NAME COMMAND...: runs one leg and prints its time.
leg() {
  local name="$1" start=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - start)) s"
}

release() {
  "$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release
  (cd "$root/build/release" && ctest --output-on-failure -j"$jobs" --timeout 1500)
}

# 32-bit ARM controllers: the whole project cross-built with warnings as errors, its gtest suites run
# under qemu-arm (the end-to-end tests need the runtime program natively and are not registered there).
armhf() {
  "$root/scripts/build.sh" "$root/build/armhf" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBRISA_WERROR=ON
  (cd "$root/build/armhf" && ctest --output-on-failure -j"$jobs" --timeout 1500)
}

asan() {
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  "$root/scripts/build.sh" "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug -DBRISA_SANITIZE=ON
  (cd "$root/build/asan" && ctest --output-on-failure -j"$jobs" --timeout 1500)
}

# ThreadSanitizer: the tests labelled "tsan" (the unit tests, the OPC UA client's tests and the bridge's
# and the frame's end-to-end files); TSAN_OPTIONS come with the tests (tests/CMakeLists.txt).
tsan() {
  "$root/scripts/build.sh" "$root/build/tsan" -DCMAKE_BUILD_TYPE=Debug -DBRISA_TSAN=ON
  (cd "$root/build/tsan" && ctest --output-on-failure -j"$jobs" --timeout 1500 -L tsan)
}

# libFuzzer targets (clang): a short fixed run of each, so that a fault found in seconds fails CI.
fuzz() { "$root/scripts/fuzz.sh" "${BRISA_FUZZ_SECONDS:-30}"; }

leg setup "$root/scripts/setup.sh"
leg release release
leg armhf armhf
leg asan asan
leg tsan tsan
leg fuzz fuzz
echo "== total: $((SECONDS - total)) s"
