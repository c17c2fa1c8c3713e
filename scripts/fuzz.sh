#!/usr/bin/env bash
# fuzz.sh [SECONDS] [TARGET...]: builds the libFuzzer targets with clang into build/fuzz and runs each
# for SECONDS (default 60) on a copy of its seed corpus. Fails on the first target that finds a fault;
# the input that did it is kept in build/fuzz/findings/<target>/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
dir="$root/build/fuzz"
BRISA_JOBS="${BRISA_JOBS:-$(nproc)}" "$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBRISA_SANITIZE=ON -DBRISA_FUZZ=ON -DBRISA_TESTS=OFF
targets=("$@")
if ((${#targets[@]} == 0)); then
  for d in "$root"/tests/fuzz/*/corpus; do targets+=("$(basename "$(dirname "$d")")"); done
fi
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for t in "${targets[@]}"; do
  work="$dir/corpus/$t" findings="$dir/findings/$t"
  rm -rf "$work"
  mkdir -p "$work" "$findings"
  cp "$root/tests/fuzz/$t/corpus/"* "$work/"
  echo "== $t: ${seconds} s"
  # A sanitizer report counts also when the target exited 0 (a report from another thread at the exit).
  if (cd "$findings" && "$dir/bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
        -max_len=70000 -print_final_stats=1 "$work" > "$dir/$t.log" 2>&1) &&
     ! grep -aqE "ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:" "$dir/$t.log"; then
    tail -n 8 "$dir/$t.log"
  else
    cat "$dir/$t.log"
    echo "fuzz target $t found a fault; the input is in $findings" >&2
    exit 1
  fi
done
