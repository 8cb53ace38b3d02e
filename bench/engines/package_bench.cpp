// read_package over a 256 MiB package of 64 stored entries, against its floor: zlib's crc32_z
// over the same bytes, which any reader that checks every entry must spend. Both run in turns
// in one process; the median of each and their ratio are printed. Not a test.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engines/package_reader.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds a package of stored entries in memory once, then times read_package and a plain CRC of
// the whole buffer in turns. The put functions append little-endian fields, from which
// make_package lays out a header, name and data for each entry and an end record. main checks
// every read before it keeps the times, so a failed or partial read ends the run instead of
// counting as a fast one.
void put16(std::vector<std::uint8_t>& z, std::uint32_t v) {
  z.push_back(static_cast<std::uint8_t>(v));
  z.push_back(static_cast<std::uint8_t>(v >> 8));
}
// The low half goes first, so 0x04034B50 becomes the bytes 50 4B 03 04.
void put32(std::vector<std::uint8_t>& z, std::uint32_t v) {
  put16(z, v & 0xFFFF);
  put16(z, v >> 16);
}

std::vector<std::uint8_t> make_package(std::size_t entries, std::size_t entry_bytes) {
  std::vector<std::uint8_t> z;
  // A header takes 30 bytes and the longest name here 17, so 64 spare bytes an entry avoid any
  // reallocation.
  z.reserve(entries * (entry_bytes + 64));
  // The seed is fixed, so each run packs the same bytes. It must not be 0, because these shifts
  // and xors would then give only zeros.
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  std::vector<std::uint8_t> data(entry_bytes);
  for (std::size_t i = 0; i < entries; ++i) {
    for (auto& b : data) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    std::string name = "scene/part-" + std::to_string(i) + ".bin";
    auto crc = static_cast<std::uint32_t>(crc32_z(0, data.data(), data.size()));
    put32(z, 0x04034B50);
    put16(z, 20);
    put16(z, 0);
    put16(z, 0);
    put16(z, 0);
    put16(z, 0x21);
    put32(z, crc);
    // Stored data is not compressed, so the packed and unpacked sizes are the same.
    put32(z, static_cast<std::uint32_t>(entry_bytes));
    put32(z, static_cast<std::uint32_t>(entry_bytes));
    put16(z, static_cast<std::uint32_t>(name.size()));
    put16(z, 0);
    z.insert(z.end(), name.begin(), name.end());
    z.insert(z.end(), data.begin(), data.end());
  }
  // The end record stops the walk as a central directory would.
  put32(z, 0x06054B50);
  // With the 4 signature bytes this makes the full 22 of an end record, its counts and comment
  // length all zero.
  z.resize(z.size() + 18, 0);
  return z;
}

// Sorts its own copy. An even count gives the upper middle value, so 4 values give v[2]; v must
// not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  constexpr std::size_t kEntries = 64, kEntryBytes = 4u << 20;  // 256 MiB
  auto pkg = make_package(kEntries, kEntryBytes);
  const double mib = static_cast<double>(pkg.size()) / (1 << 20);

  std::vector<double> reader, floor;
  std::uint64_t sink = 0;
  for (int i = 0; i < reps; ++i) {
    auto t0 = Clock::now();
    uLong crc = crc32_z(0, pkg.data(), pkg.size());
    auto t1 = Clock::now();
    auto got = vt::engines::read_package(pkg);
    auto t2 = Clock::now();
    if (!got || got->size() != kEntries) {
      std::fprintf(stderr, "the package did not read: %s\n", got ? "wrong count" : got.error().c_str());
      return 1;
    }
    // Using both results keeps the CRC call from being optimised away, and the printed checksum
    // depends on them.
    sink += crc + got->size();
    floor.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    reader.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  double r = median(reader), f = median(floor);
  double rb = *std::min_element(reader.begin(), reader.end()), fb = *std::min_element(floor.begin(), floor.end());
  std::printf("package: %.0f MiB, %zu stored entries, %d runs each (checksum %llu)\n", mib, kEntries, reps,
              static_cast<unsigned long long>(sink % 1000));
  std::printf("read_package  median %8.2f ms  best %8.2f ms  %8.0f MiB/s\n", r, rb, mib / (r / 1000));
  std::printf("crc32_z floor median %8.2f ms  best %8.2f ms  %8.0f MiB/s\n", f, fb, mib / (f / 1000));
  std::printf("ratio (median) %.3f, (best) %.3f; target at most 1.15\n", r / f, rb / fb);
  std::printf("RESULT {\"mib\": %.0f, \"entries\": %zu, \"read_ms\": %.3f, \"crc_ms\": %.3f, \"ratio\": %.4f}\n", mib,
              kEntries, r, f, r / f);
  return 0;
}
