#!/usr/bin/env bash
# Builds the core's, the library window's and the application's tests (ORVELLA_SANITIZE_FOLDERS:
# the test folders to check instead) with AddressSanitizer and UndefinedBehaviorSanitizer (float-cast-overflow included) in
# a build folder of its own (build-sanitize/, through ccache) and runs them inside the private
# test session. Any finding fails its test; leaks are reported except those inside system
# libraries (tests/sanitizer/lsan.supp). With the application's folder the agent server's tests
# with the official client (the shim and the server sanitized, the client in Node.js) run too.
# Arguments go to ctest.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
BUILD_DIR="${ORVELLA_SANITIZE_BUILD_DIR:-$ROOT/build-sanitize}"
# The test folders checked. CI checks the core, the library window and the application: on two
# cores the library window's code (with the viewer, sidebar, tray menu and desktop parts it
# links) adds about six minutes of building, the application's (a sanitized build of everything
# in src/) about twelve more, and its tests about ten minutes of running. Left out, and why
# (README, "Development"): the viewer's, sessions' and sidebar's tests, never yet run under the
# sanitizers, whose time the CI budget does not leave room for yet.
FOLDERS="${ORVELLA_SANITIZE_FOLDERS:-core library app}"

install_packages
# Our own code at -O1 with line tables only: it compiles about twice as fast as the ordinary
# build this way, and the reports still name file and line. The third-party libraries keep the
# ordinary flags, so their objects come from the compiler cache the ordinary build filled.
configure -DORVELLA_SANITIZE=address,undefined -DORVELLA_BUILD_TESTS=ON -DORVELLA_BUILD_BENCHMARKS=OFF \
  -DORVELLA_OWN_CODE_FLAGS="-O1;-g1"
targets=()
labels=()
for folder in $FOLDERS; do
  targets+=("orvella_${folder}_tests")
  # The application's tests start the program itself; the other folders' tests do not need it.
  # The agent client's tests need the application's library that these build anyway.
  if [[ "$folder" == "app" ]]; then
    targets+=(orvella orvella_mcp_shim orvella_agent_client_tests)
    labels+=(agent-client)
  fi
  [[ -f "$BUILD_DIR/build.ninja" ]] && grep -q "build orvella_${folder}_exclusive_tests:" "$BUILD_DIR/build.ninja" \
    && targets+=("orvella_${folder}_exclusive_tests")
  labels+=("$folder")
done
compile "${targets[@]}"

SUPPRESSIONS="$ROOT/tests/sanitizer/lsan.supp"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$SUPPRESSIONS:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
label_regex="^($(IFS='|'; echo "${labels[*]}"))\$"
exec "$ROOT/scripts/test-session.sh" ctest --test-dir "$BUILD_DIR" --label-regex "$label_regex" --output-on-failure \
  --parallel "$(nproc)" "$@"
