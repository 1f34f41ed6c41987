#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test with ctest inside a private
# D-Bus session with its own keyring, PulseAudio daemon and X server. Nothing of the user's
# own session, keyring or audio is touched.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages
# ORVELLA_OWN_CODE_FLAGS: compile options of the project's own code after the build type's
# (CI asks for line tables only, -g1).
build -DORVELLA_BUILD_TESTS=ON -DORVELLA_BUILD_BENCHMARKS=ON -DORVELLA_OWN_CODE_FLAGS="${ORVELLA_OWN_CODE_FLAGS:-}"
exec "$ROOT/scripts/test-session.sh" ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" "$@"
