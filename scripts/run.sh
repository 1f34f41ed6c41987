#!/usr/bin/env bash
# Installs what is missing, builds Orvella and starts it.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages
build -DORVELLA_BUILD_TESTS=OFF -DORVELLA_BUILD_BENCHMARKS=OFF
exec "$BUILD_DIR/src/orvella" "$@"
