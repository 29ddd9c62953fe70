# shellcheck shell=bash
# Sourced by the comparison scripts. cpu_line prints the CPU that their
# figures were taken on: a guest's model name can be as vague as "AMD EPYC",
# so the family and model numbers go beside it, and the widest vector
# instructions it has, which choose our hash kernels.
cpu_line() {
  local name family model flags simd=none f
  name=$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')
  family=$(grep -m1 '^cpu family' /proc/cpuinfo | cut -d: -f2 | tr -d ' ')
  model=$(grep -m1 '^model[[:space:]]*:' /proc/cpuinfo | cut -d: -f2 | tr -d ' ')
  flags=" $(grep -m1 '^flags' /proc/cpuinfo | cut -d: -f2) "
  for f in sse4_1:SSE4.1 avx2:AVX2 avx512f:AVX-512; do
    [[ $flags == *" ${f%%:*} "* ]] && simd=${f#*:}
  done
  echo "CPU: ${name:-unknown} (family ${family:-?}, model ${model:-?}), $(nproc) threads, widest vector instructions: $simd"
}
