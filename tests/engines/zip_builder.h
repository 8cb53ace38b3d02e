#pragma once
// Hand-made ZIP records for the package reader's tests: local headers with whatever fields a case
// needs, data descriptors, and the central directory and end record of a whole archive.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Cases name only the fields of an entry they set; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vt::engines::testing {

using Zip = std::vector<std::uint8_t>;

inline void put16(Zip& z, std::uint32_t v) {
  z.push_back(static_cast<std::uint8_t>(v));
  z.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Zip& z, std::uint32_t v) {
  put16(z, v & 0xFFFF);
  put16(z, v >> 16);
}
inline void put_text(Zip& z, std::string_view s) { z.insert(z.end(), s.begin(), s.end()); }

inline std::uint32_t crc_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<z_size_t>(data.size())));
}

struct Entry {
  std::string name;
  std::string data;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::optional<std::uint32_t> crc;   // the data's own when unset
  std::optional<std::uint32_t> size;  // the data's own when unset
  std::string extra;
};

inline void local_header(Zip& z, const Entry& e) {
  put32(z, 0x04034B50);
  put16(z, 20);
  put16(z, e.flags);
  put16(z, e.method);
  put16(z, 0);
  put16(z, 0x21);
  put32(z, e.crc.value_or(crc_of(e.data)));
  put32(z, e.size.value_or(static_cast<std::uint32_t>(e.data.size())));
  put32(z, e.size.value_or(static_cast<std::uint32_t>(e.data.size())));
  put16(z, static_cast<std::uint32_t>(e.name.size()));
  put16(z, static_cast<std::uint32_t>(e.extra.size()));
  put_text(z, e.name);
  put_text(z, e.extra);
}

inline void add(Zip& z, const Entry& e) {
  local_header(z, e);
  put_text(z, e.data);
}

// A data descriptor: optional signature, CRC-32, then both sizes, 32 or 64 bits wide.
inline void descriptor(Zip& z, std::uint32_t crc, std::uint64_t size, bool signature = true, bool wide = false) {
  if (signature) put32(z, 0x08074B50);
  put32(z, crc);
  for (int i = 0; i < 2; ++i) {
    put32(z, static_cast<std::uint32_t>(size));
    if (wide) put32(z, static_cast<std::uint32_t>(size >> 32));
  }
}

// A central directory header for `e` (its local header at `offset`) and the end record.
inline void central(Zip& z, const std::vector<std::pair<Entry, std::uint32_t>>& entries) {
  auto start = static_cast<std::uint32_t>(z.size());
  for (const auto& [e, offset] : entries) {
    put32(z, 0x02014B50);
    put16(z, 20);
    put16(z, 20);
    put16(z, e.flags);
    put16(z, e.method);
    put16(z, 0);
    put16(z, 0x21);
    put32(z, e.crc.value_or(crc_of(e.data)));
    put32(z, static_cast<std::uint32_t>(e.data.size()));
    put32(z, static_cast<std::uint32_t>(e.data.size()));
    put16(z, static_cast<std::uint32_t>(e.name.size()));
    put16(z, 0);
    put16(z, 0);
    put16(z, 0);
    put16(z, 0);
    put32(z, 0);
    put32(z, offset);
    put_text(z, e.name);
  }
  auto size = static_cast<std::uint32_t>(z.size()) - start;
  put32(z, 0x06054B50);
  put16(z, 0);
  put16(z, 0);
  put16(z, static_cast<std::uint32_t>(entries.size()));
  put16(z, static_cast<std::uint32_t>(entries.size()));
  put32(z, size);
  put32(z, start);
  put16(z, 0);
}

// A whole archive of stored entries with its central directory.
inline Zip archive(const std::vector<Entry>& entries) {
  Zip z;
  std::vector<std::pair<Entry, std::uint32_t>> offsets;
  for (const auto& e : entries) {
    offsets.emplace_back(e, static_cast<std::uint32_t>(z.size()));
    add(z, e);
  }
  central(z, offsets);
  return z;
}

}  // namespace vt::engines::testing
