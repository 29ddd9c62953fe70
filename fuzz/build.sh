#!/usr/bin/env bash
# Builds the fuzz targets against libFuzzer into build/fuzz/fuzz/ (g++ with
# AddressSanitizer, UndefinedBehaviorSanitizer and coverage instrumentation),
# with their seed corpora in build/fuzz/fuzz/corpus/<target>/. Needs Debian's
# libclang-rt-14-dev (libFuzzer's runtime) besides what scripts/deps.sh
# installs. Arguments go on to ninja, e.g. `fuzz/build.sh -j3`.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "libFuzzer's runtime is missing: sudo apt-get install libclang-rt-14-dev" >&2
  exit 1
fi
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DTV_SANITIZE=ON -DTV_FUZZ=ON -DTV_BENCH=OFF >/dev/null
ninja -C build/fuzz "$@" fuzzers
