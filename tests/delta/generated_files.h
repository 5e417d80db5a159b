// Reproducible file contents for the delta tests and benchmark: pseudo-random bytes that
// no compressor can shrink, so that a patch's size shows what it took from the reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

inline std::string RandomBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    for (int b = 0; b < 8; ++b) bytes[i + b] = static_cast<char>(word >> (8 * b));
  }
  for (; i < size; ++i) bytes[i] = static_cast<char>(random());
  return bytes;
}

// `file` with `blocks` blocks of `blockSize` bytes, at spread pseudo-random places,
// replaced by new random bytes: a new build of a program in which a few functions changed.
inline std::string WithChangedBlocks(std::string file, int blocks, std::size_t blockSize, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  const std::size_t slots = file.size() / blockSize;
  if (blocks <= 0 || slots < static_cast<std::size_t>(blocks)) return file;
  for (int n = 0; n < blocks; ++n) {
    const std::size_t slot = (slots / blocks) * n + random() % (slots / blocks);
    file.replace(slot * blockSize, blockSize, RandomBytes(blockSize, seed + 1 + n));
  }
  return file;
}
