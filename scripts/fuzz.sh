#!/usr/bin/env bash
# fuzz.sh [SECONDS] [TARGET...]: builds the libFuzzer targets with clang into build/fuzz and runs each
# for SECONDS (default 60) on a copy of its seed corpus, as many side by side as there are cores
# (BRISA_FUZZ_JOBS), each a single process. Fails when a target found a fault; the input that did it is
# kept in build/fuzz/findings/<target>/. fuzz.sh --build only builds them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/build/fuzz"
BRISA_JOBS="${BRISA_JOBS:-$(nproc)}" "$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBRISA_SANITIZE=ON -DBRISA_FUZZ=ON -DBRISA_TESTS=OFF
[ "${1:-}" != --build ] || exit 0
seconds="${1:-60}"
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  for d in "$root"/tests/fuzz/*/corpus; do targets+=("$(basename "$(dirname "$d")")"); done
fi
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# run TARGET: runs one target into $dir/TARGET.log; its result ("ok" or "fault") goes to $dir/TARGET.result.
run() {
  local t="$1" work="$dir/corpus/$1" findings="$dir/findings/$1"
  rm -rf "$work"
  mkdir -p "$work" "$findings"
  cp "$root/tests/fuzz/$t/corpus/"* "$work/"
  # A sanitizer report counts also when the target exited 0 (a report from another thread at the exit).
  if (cd "$findings" && "$dir/bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
        -max_len=70000 -print_final_stats=1 "$work" > "$dir/$t.log" 2>&1) &&
     ! grep -aqE "ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:" "$dir/$t.log"; then
    echo ok > "$dir/$t.result"
  else
    echo fault > "$dir/$t.result"
  fi
}
workers="${BRISA_FUZZ_JOBS:-$(nproc)}"
for t in "${targets[@]}"; do
  rm -f "$dir/$t.result"
  while (($(jobs -rp | wc -l) >= workers)); do wait -n || true; done
  run "$t" &
done
wait
failed=0
for t in "${targets[@]}"; do
  echo "== $t: ${seconds} s"
  if [ "$(cat "$dir/$t.result" 2>/dev/null)" = ok ]; then
    tail -n 8 "$dir/$t.log"
  else
    cat "$dir/$t.log" 2>/dev/null || true
    echo "fuzz target $t found a fault; the input is in $dir/findings/$t" >&2
    failed=1
  fi
done
exit "$failed"
