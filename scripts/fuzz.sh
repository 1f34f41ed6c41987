#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang's libFuzzer (in build-fuzz/, through ccache)
# and runs each for the given number of seconds (default 60), starting from the seed corpora
# the build makes, as many side by side as there are cores (ORVELLA_FUZZ_JOBS). A finding (a
# crash, a sanitizer report, a leak, a timeout) fails the run; its input is kept in
# build-fuzz/findings/. Without clang nothing is fuzzed, except under CI=true, where that fails.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
BUILD_DIR="${ORVELLA_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
SECONDS_EACH="${1:-60}"
shift || true
if ! [[ "$SECONDS_EACH" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi

install_packages
if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null; then
  if [[ "${CI:-}" == "true" ]]; then
    echo "error: clang is needed to fuzz (Debian packages clang and libclang-rt-14-dev)" >&2
    exit 1
  fi
  echo "clang is not installed: nothing is fuzzed."
  exit 0
fi

CC=clang CXX=clang++ configure -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORVELLA_FUZZ=ON \
  -DORVELLA_BUILD_TESTS=OFF -DORVELLA_BUILD_BENCHMARKS=OFF >/dev/null
compile orvella_fuzzers

targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(configuration recovery_words sealed_content audio_payload appcast legacy_transcript media_decoding
    mcp_server_input agent_configuration library_drop stored_json export_paths stored_secrets start_up_input)
fi
findings="$BUILD_DIR/findings"
mkdir -p "$findings"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for target in "${targets[@]}"; do
  [[ -x "$BUILD_DIR/tests/fuzz/fuzz_$target" && -d "$BUILD_DIR/tests/fuzz/corpus/$target" ]] \
    || { echo "no fuzz target named $target" >&2; exit 2; }
done

# Each fuzzer is one single-threaded process: as many run side by side as there are cores
# (ORVELLA_FUZZ_JOBS), each still for the full time, so the run takes less wall time without
# giving any target fewer executions.
jobs="${ORVELLA_FUZZ_JOBS:-$(nproc)}"
((jobs >= 1)) || jobs=1
scratch="$(mktemp -d "${TMPDIR:-/tmp}/orvella-fuzz.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

fuzz_one() {
  local target="$1"
  # What the run finds goes to a scratch corpus, so the seeds stay as the build made them.
  local work="$scratch/$target" status=0
  mkdir -p "$work"
  # A target with a dictionary of its format's words gets it.
  local dictionary=()
  [[ -f "$ROOT/tests/fuzz/dictionaries/$target.dict" ]] && dictionary=(-dict="$ROOT/tests/fuzz/dictionaries/$target.dict")
  "$BUILD_DIR/tests/fuzz/fuzz_$target" -max_total_time="$SECONDS_EACH" -timeout=20 -rss_limit_mb=2560 "${dictionary[@]}" \
    -print_final_stats=1 -artifact_prefix="$findings/$target-" "$work" "$BUILD_DIR/tests/fuzz/corpus/$target" \
    >"$scratch/$target.log" 2>&1 || status=$?
  echo "$status" >"$scratch/$target.status"
}

running=0
for target in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  echo "Fuzzing $target for $SECONDS_EACH s"
  fuzz_one "$target" &
  running=$((running + 1))
done
wait || true

failed=()
for target in "${targets[@]}"; do
  if [[ "$(cat "$scratch/$target.status" 2>/dev/null)" != "0" ]]; then
    failed+=("$target")
    echo "--- $target" >&2
    tail -n 60 "$scratch/$target.log" >&2
  else
    grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$scratch/$target.log" | sed "s/^/  $target /" || true
  fi
done
if ((${#failed[@]})); then
  echo "Fuzzing found problems in: ${failed[*]} (inputs in $findings)" >&2
  exit 1
fi
echo "Fuzzing found nothing."
