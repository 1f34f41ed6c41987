#!/usr/bin/env bash
# Builds the tests of the test folders named below (ORVELLA_SANITIZE_FOLDERS: the folders to check
# instead) with AddressSanitizer and UndefinedBehaviorSanitizer (float-cast-overflow included) in
# a build folder of its own (build-sanitize/, through ccache) and runs them inside the private
# test session. Any finding fails its test; leaks are reported except those inside system
# libraries (tests/sanitizer/lsan.supp). With the application's folder the agent server's tests
# with the official client (the shim and the server sanitized, the client in Node.js) run too.
# Arguments go to ctest.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
BUILD_DIR="${ORVELLA_SANITIZE_BUILD_DIR:-$ROOT/build-sanitize}"
# The test folders checked (scripts/common.sh): every one; CI runs their tests here only.
FOLDERS="${ORVELLA_SANITIZE_FOLDERS:-$SANITIZED_FOLDERS_DEFAULT}"

install_packages
# Our own code at -Og with line tables only: the instrumented code compiles in about three quarters
# of the time -O1 takes, runs about as fast, and the reports still name file and line. The
# third-party libraries keep the ordinary flags, so their objects come from the compiler cache the
# ordinary build filled.
# Each test suite runs in one process (ORVELLA_TESTS_BY_SUITE): an instrumented program takes most
# of a second to start and to look for leaks at its end, which for a process per test was a
# sixth to a third of this stage's test time.
configure -DORVELLA_SANITIZE=address,undefined -DORVELLA_BUILD_TESTS=ON -DORVELLA_BUILD_BENCHMARKS=OFF \
  -DORVELLA_OWN_CODE_FLAGS="-Og;-g1" -DORVELLA_TESTS_BY_SUITE=ON
targets=()
for folder in $FOLDERS; do
  targets+=("orvella_${folder}_tests")
  # The application's tests start the program itself; the other folders' tests do not need it.
  # The agent client's tests need the application's library that these build anyway.
  if [[ "$folder" == "app" ]]; then
    targets+=(orvella orvella_mcp_shim orvella_agent_client_tests)
  fi
  # Its other programs: the tests that run alone (orvella_<folder>_exclusive_tests), the media
  # decoder's.
  while read -r target; do
    targets+=("$target")
  done < <(sed -n "s/^build \(orvella_${folder}_[a-z]*_tests\): phony .*/\1/p" "$BUILD_DIR/build.ninja")
done
compile "${targets[@]}"

SUPPRESSIONS="$ROOT/tests/sanitizer/lsan.supp"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$SUPPRESSIONS:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# shellcheck disable=SC2086 # the folders are words
label_regex="$(sanitized_labels $FOLDERS)"
exec "$ROOT/scripts/test-session.sh" ctest --test-dir "$BUILD_DIR" --label-regex "$label_regex" --output-on-failure \
  --parallel "$(nproc)" "$@"
