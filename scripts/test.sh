#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test with ctest inside a private
# D-Bus session with its own keyring, PulseAudio daemon and X server. Nothing of the user's
# own session, keyring or audio is touched.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages
# What CI changes (.ci/run), all unset by default:
# - ORVELLA_OWN_CODE_FLAGS: compile options of the project's own code after the build type's
#   (CI asks for line tables only, -g1);
# - ORVELLA_TEST_FOLDERS_LEFT_OUT: test folders whose programs are not built (CI runs their tests
#   in its sanitizer stage only);
# - ORVELLA_BUILD_BENCHMARKS=OFF: the benchmarks are not built;
# - ORVELLA_TEST_BUILD_ONLY=1: builds and stops before the tests.
left_out=(-UORVELLA_TEST_FOLDERS_LEFT_OUT)
if [[ -n "${ORVELLA_TEST_FOLDERS_LEFT_OUT:-}" ]]; then
  left_out=(-DORVELLA_TEST_FOLDERS_LEFT_OUT="$(tr -s ' ' ';' <<<"$ORVELLA_TEST_FOLDERS_LEFT_OUT")")
fi
build -DORVELLA_BUILD_TESTS=ON -DORVELLA_BUILD_BENCHMARKS="${ORVELLA_BUILD_BENCHMARKS:-ON}" \
  -DORVELLA_OWN_CODE_FLAGS="${ORVELLA_OWN_CODE_FLAGS:-}" "${left_out[@]}"
[[ "${ORVELLA_TEST_BUILD_ONLY:-}" == 1 ]] && exit 0
exec "$ROOT/scripts/test-session.sh" ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" "$@"
