// `tv-bench hash [--avx2] ALGO FILE`: the digest of a file, then its size,
// the seconds taken and the rate. --avx2 runs the BLAKE3 and multi-buffer MD5
// kernels of CPUs without AVX-512 on one that has it, to time them there.
//
//   blake3       the transfer engine's FileBlake3 (storage/checksum.h)
//   blake3-mmap  one Update over a mapping of the file (for comparison only:
//                a file truncated while mapped kills the process)
//   md5, sha256  OpenSSL over 1 MiB read() calls
//
// Run both by the small tv-bench program (bench/hash_main.cc), which starts
// in about the time a static program does, and by the full benchmark binary.

#ifndef TOLVENAR_BENCH_HASH_COMMAND_H_
#define TOLVENAR_BENCH_HASH_COMMAND_H_

namespace tv::bench {

// argv is {program, "hash", ALGO, FILE}, "--avx2" maybe before ALGO. Prints the digest line and the
// figures on stdout; returns the exit status (2 on a usage error, 1 on any
// other failure, reported on stderr).
int RunHashCommand(int argc, char** argv);

}  // namespace tv::bench

#endif  // TOLVENAR_BENCH_HASH_COMMAND_H_
