#!/usr/bin/env bash
# Configures, builds (with AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs every test. Extra arguments go to ctest, e.g. `scripts/test.sh -L unit`.
set -euo pipefail
cd "$(dirname "$0")/.."
# Installs the packages the build and the tests need when any is missing.
bash scripts/install-deps.sh
build_dir=${OMRA_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOMRA_SANITIZE=ON -DOMRA_BUILD_BENCH=OFF \
  -DOMRA_WERROR=ON
cmake --build "$build_dir"
cd "$build_dir"
ctest --output-on-failure -j2 "$@"
