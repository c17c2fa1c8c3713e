#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite, then once more under ASan and UBSan; builds everything
# for armhf and runs its unit tests under qemu-arm; runs the tests that run tasks side by side under
# ThreadSanitizer; then runs each fuzz target for a minute (BRISA_FUZZ_SECONDS). The next build tree is
# built in the background, at the lowest priority, while the foreground runs tests, which mostly wait on
# the runtime. Each phase's time is printed ("== PHASE: N s").
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$root/build"
jobs="$(nproc)"
start=$SECONDS

# timed NAME COMMAND...: runs a phase in the foreground and prints its time.
timed() {
  local name="$1" t=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - t)) s"
}

# background NAME COMMAND...: runs a phase in the background at the lowest priority, its output in
# build/NAME.log, in a process group of its own; await waits for it, prints its times and fails when it
# failed. When the script ends before the phase has (a failed test, a signal), the phase's whole group is
# stopped with it.
bg_pid=""
background() {
  bg_log="$root/build/$1.log"
  shift
  set -m
  (renice -n 19 -p "$BASHPID" > /dev/null && "$@") > "$bg_log" 2>&1 &
  bg_pid=$!
  set +m
}
await() {
  local pid="$bg_pid"
  bg_pid=""
  if wait "$pid"; then
    grep "^== " "$bg_log"
  else
    cat "$bg_log"
    exit 1
  fi
}
stop_background() {
  [ -n "$bg_pid" ] || return 0
  kill -TERM -- "-$bg_pid" 2> /dev/null || true
  wait "$bg_pid" 2> /dev/null || true
  echo "== stopped the background phase (build/$(basename "$bg_log"))"
  bg_pid=""
}
trap stop_background EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

build_release() { "$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release; }
# 32-bit ARM controllers: the whole project cross-built with warnings as errors, its gtest suites run
# under qemu-arm (the end-to-end tests need the runtime program natively and are not registered there).
build_armhf() {
  "$root/scripts/build.sh" "$root/build/armhf" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBRISA_WERROR=ON
}
build_asan() { "$root/scripts/build.sh" "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug -DBRISA_SANITIZE=ON; }
# -O1 and line tables only (BRISA_TSAN in CMakeLists.txt).
build_tsan() { "$root/scripts/build.sh" "$root/build/tsan" -DCMAKE_BUILD_TYPE=Debug -DBRISA_TSAN=ON; }
build_armhf_and_tsan() {
  timed "armhf build" build_armhf
  timed "tsan build" build_tsan
}
# libFuzzer targets (clang): a short fixed run of each, so that a fault found in seconds fails CI.
build_fuzz() { "$root/scripts/fuzz.sh" --build; }
run_fuzz() { "$root/scripts/fuzz.sh" "${BRISA_FUZZ_SECONDS:-60}"; }

# run_ctest DIR [ctest options...]
run_ctest() {
  local dir="$1"
  shift
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 1500 "$@")
}
test_asan() {
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  run_ctest "$root/build/asan"
}

timed setup "$root/scripts/setup.sh"
timed "release build" build_release
background asan-build timed "asan build" build_asan
timed "release tests" run_ctest "$root/build/release"
await
background armhf-tsan-build build_armhf_and_tsan
timed "asan tests" test_asan
await
timed "armhf tests" run_ctest "$root/build/armhf"
background fuzz-build timed "fuzz build" build_fuzz
# ThreadSanitizer: the tests labelled "tsan"; TSAN_OPTIONS come with the tests (tests/CMakeLists.txt).
timed "tsan tests" run_ctest "$root/build/tsan" -L tsan
await
timed fuzz run_fuzz
echo "== total: $((SECONDS - start)) s"
