// The package reader over any bytes: it answers entries or an error, never reads outside the
// input, and what it answers keeps the reader's promises. The same bytes, as a page-given name,
// go through clean_file_name, whose answer must be one safe path component.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "common/text.h"
#include "engines/package_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> package(data, size);
  auto got = vt::engines::read_package(package);
  if (got) {
    if (got->size() > vt::engines::kMaxEntries) std::abort();
    std::set<std::string> names;
    for (const auto& e : *got) {
      if (e.bytes.data() < data || e.bytes.data() + e.bytes.size() > data + size) std::abort();
      if (!vt::engines::entry_name_ok(e.name) || !names.insert(e.name).second) std::abort();
      // Touch every byte, so that a view past the input shows under the sanitizer.
      (void)crc32_z(0, e.bytes.data(), e.bytes.size());
    }
  } else if (got.error().find(": ") == std::string::npos) {
    std::abort();
  }

  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string clean = vt::engines::clean_file_name(text);
  if (clean.empty() || !vt::text::valid_utf8(clean) || !vt::engines::entry_name_ok(clean)) std::abort();
  if (clean.find('/') != std::string::npos || clean.front() == '.' || clean.front() == ' ' || clean.back() == ' ')
    std::abort();
  return 0;
}
