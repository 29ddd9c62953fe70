#!/usr/bin/env bash
# Builds the libFuzzer targets into build/fuzz/ and their seed corpora into
# build/fuzz/corpus/<target>/. Needs g++ and Debian's clang runtime
# (libclang-rt-*-dev or clang, which ships libclang_rt.fuzzer).
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/fuzz
mkdir -p "$out/obj"

rt=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | sort -V | tail -1)
[ -n "$rt" ] || { echo "libclang_rt.fuzzer not found: apt-get install clang" >&2; exit 1; }
# libFuzzer's own __sanitizer_cov_trace_pc refuses to run; coverage_shim.cc provides ours.
objcopy --weaken-symbol=__sanitizer_cov_trace_pc "$rt" "$out/libfuzzer.a"

launcher=()
command -v ccache >/dev/null && launcher=(ccache)
cxx=("${launcher[@]}" g++ -std=c++23 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -Isrc -Itests)
cov=(-fsanitize-coverage=trace-pc,trace-cmp)
compile() {  # compile <object> <source> [flags...]
  local obj=$1 src=$2
  shift 2
  if [ ! -e "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find src/envelope src/core -name '*.h' -newer "$obj" -print -quit)" ]; then
    "${cxx[@]}" "$@" -c "$src" -o "$obj"
  fi
}

objs=()
for src in src/core/*.cc; do
  obj="$out/obj/core_$(basename "$src" .cc).o"
  compile "$obj" "$src" &
  objs+=("$obj")
done
for src in src/envelope/*.cc; do
  obj="$out/obj/envelope_$(basename "$src" .cc).o"
  compile "$obj" "$src" "${cov[@]}" &
  objs+=("$obj")
done
compile "$out/obj/tenv_sealer.o" tests/support/tenv_sealer.cc &
compile "$out/obj/coverage_shim.o" fuzz/coverage_shim.cc &
wait
libs=(-lcrypto -lcurl -lfmt -luuid -lpthread)

for target in json tenv_header tar; do
  compile "$out/obj/${target}_fuzzer.o" "fuzz/${target}_fuzzer.cc" "${cov[@]}"
  "${cxx[@]}" "$out/obj/${target}_fuzzer.o" "$out/obj/coverage_shim.o" "${objs[@]}" "$out/libfuzzer.a" \
    "${libs[@]}" -o "$out/${target}_fuzzer"
done
compile "$out/obj/make_seeds.o" fuzz/make_seeds.cc
"${cxx[@]}" "$out/obj/make_seeds.o" "$out/obj/tenv_sealer.o" "$out/obj/coverage_shim.o" "${objs[@]}" "${libs[@]}" -o "$out/make_seeds"
"$out/make_seeds" "$out/corpus"
echo "built: $out/json_fuzzer $out/tenv_header_fuzzer $out/tar_fuzzer"
