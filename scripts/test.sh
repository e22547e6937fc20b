#!/bin/sh
# Runs the whole test suite from a fresh machine: installs the dependencies,
# builds the host code and the image, runs the host and QEMU tests, then the
# host tests again under ASan+UBSan, then each fuzz target for a bounded time.
# Every stage runs even when an earlier one has failing tests; the exit status
# says whether all passed.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc)
failed=""

"$here/scripts/setup.sh"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600) || failed="$failed host+qemu"

cmake -S . -B build-san -DKOVRA_SANITIZE=ON -DKOVRA_IMAGE=OFF >/dev/null
cmake --build build-san -j "$jobs"
(cd build-san && ctest --output-on-failure -j "$jobs" --timeout 600) || failed="$failed sanitizers"

cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKOVRA_FUZZ=ON -DKOVRA_IMAGE=OFF -DKOVRA_FUZZ_SECONDS="${KOVRA_FUZZ_SECONDS:-60}" >/dev/null
cmake --build build-fuzz -j "$jobs"
# A fuzzer stuck on one input must end as a failure, not stall the run.
fuzz_limit=$(( ${KOVRA_FUZZ_SECONDS:-60} * 2 + 120 ))
(cd build-fuzz && ctest --output-on-failure -j "$jobs" -L fuzz --timeout "$fuzz_limit") || failed="$failed fuzz"

if [ -n "$failed" ]; then
  echo "test: failing tests in:$failed" >&2
  exit 1
fi
echo "test: all passed"
