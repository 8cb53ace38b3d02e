#include "engines/package_reader.h"

#include <zlib.h>

#include <unordered_set>

#include "common/text.h"
#include "common/unicode_alnum.h"

namespace vt::engines {
namespace {

constexpr std::string_view kNotPackage = "not_package: that is not a package";
constexpr std::string_view kTooBig = "too_big: the package is too big";
constexpr std::string_view kCompressed = "compressed_entry: the package has a compressed file";
constexpr std::string_view kCutShort = "damaged: the package is cut short";
constexpr std::string_view kDamaged = "damaged: a file in the package is damaged";
constexpr std::string_view kNameNotText = "bad_name: a file name is not text";
constexpr std::string_view kNameRefused = "bad_name: a file name in the package is not allowed";
constexpr std::string_view kNameTwice = "bad_name: a file name is there twice";

constexpr std::uint32_t kLocalHeader = 0x04034B50;
constexpr std::uint32_t kDescriptor = 0x08074B50;
constexpr std::uint16_t kSizesAfterData = 1u << 3;

Error fail(std::string_view text) { return err(std::string(text)); }

std::uint16_t u16_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32_at(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint64_t u64_at(const std::uint8_t* p) { return u32_at(p) | (std::uint64_t{u32_at(p + 4)} << 32); }

// CRC-32 of ISO-HDLC in pieces of at most 1 GiB (zlib's length type may be narrower).
std::uint32_t crc32_of(std::span<const std::uint8_t> data) {
  uLong crc = crc32_z(0, Z_NULL, 0);
  while (!data.empty()) {
    std::size_t n = std::min<std::size_t>(data.size(), std::size_t{1} << 30);
    crc = crc32_z(crc, data.data(), static_cast<z_size_t>(n));
    data = data.subspan(n);
  }
  return static_cast<std::uint32_t>(crc);
}

// Whether the package has the next record ("PK" 1 2, 3 4 or 5 6) or nothing at `at`.
bool record_or_end(std::span<const std::uint8_t> pkg, std::size_t at) {
  if (at == pkg.size()) return true;
  if (pkg.size() - at < 4 || pkg[at] != 'P' || pkg[at + 1] != 'K') return false;
  std::uint8_t a = pkg[at + 2], b = pkg[at + 3];
  return (a == 1 && b == 2) || (a == 3 && b == 4) || (a == 5 && b == 6);
}

// Where the walk goes on after the data of an entry whose sizes follow it: past a descriptor
// that repeats its CRC-32 and size (with or without its signature, 32- or 64-bit sizes), or at
// once when the next record or the end follows; none when anything else follows.
std::optional<std::size_t> after_descriptor(std::span<const std::uint8_t> pkg, std::size_t at, std::uint32_t crc,
                                            std::uint64_t size) {
  if (record_or_end(pkg, at)) return at;
  std::size_t left = pkg.size() - at;
  std::size_t start = at;
  if (left >= 4 && u32_at(&pkg[at]) == kDescriptor) start += 4;
  std::size_t room = pkg.size() - start;
  const std::uint8_t* d = pkg.data() + start;
  // A descriptor without its signature may begin with a CRC that equals the signature; the
  // forms are tried in the order that reads the descriptor whole.
  bool narrow = room >= 12 && u32_at(d) == crc && u32_at(d + 4) == size && u32_at(d + 8) == size;
  bool wide = room >= 20 && u32_at(d) == crc && u64_at(d + 4) == size && u64_at(d + 12) == size;
  if (narrow && record_or_end(pkg, start + 12)) return start + 12;
  if (wide) return start + 20;
  if (narrow) return start + 12;
  return std::nullopt;
}

}  // namespace

Result<std::vector<PackageEntry>> read_package(std::span<const std::uint8_t> pkg) {
  if (pkg.size() < kMinPackageBytes || pkg[0] != 'P' || pkg[1] != 'K') return fail(kNotPackage);
  if (pkg.size() > kMaxPackageBytes) return fail(kTooBig);

  std::vector<PackageEntry> entries;
  std::unordered_set<std::string_view> names;
  std::uint64_t total = 0;
  std::size_t pos = 0;
  for (;;) {
    const std::uint8_t* h = pkg.data() + pos;
    if (u32_at(h) != kLocalHeader) break;
    std::uint16_t flags = u16_at(h + 6);
    if (u16_at(h + 8) != 0) return fail(kCompressed);
    std::uint32_t crc = u32_at(h + 14);
    std::uint64_t size = u32_at(h + 18);
    std::size_t name_len = u16_at(h + 26), extra_len = u16_at(h + 28);
    if (size > kMaxEntryBytes || entries.size() >= kMaxEntries || total + size > kMaxEntriesBytes)
      return fail(kTooBig);
    std::uint64_t data_at = std::uint64_t{pos} + 30 + name_len + extra_len;
    if (data_at > pkg.size() || data_at + size > pkg.size()) return fail(kCutShort);
    total += size;
    std::string_view name(reinterpret_cast<const char*>(h + 30), name_len);
    if (!text::valid_utf8(name)) return fail(kNameNotText);
    if (name.empty() || !entry_name_ok(name)) return fail(kNameRefused);
    auto data = pkg.subspan(static_cast<std::size_t>(data_at), static_cast<std::size_t>(size));
    if (crc32_of(data) != crc) return fail(kDamaged);
    if (!names.insert(name).second) return fail(kNameTwice);
    entries.push_back(PackageEntry{std::string(name), data});

    pos = static_cast<std::size_t>(data_at + size);
    if (flags & kSizesAfterData) {
      auto next = after_descriptor(pkg, pos, crc, size);
      if (!next) return fail(kDamaged);
      pos = *next;
    }
    if (pkg.size() - pos < 30) break;
  }
  return entries;
}

bool entry_name_ok(std::string_view name) {
  if (name.empty() || name.size() > kMaxEntryName || name.front() == '/') return false;
  if (name.find_first_of("\\:") != std::string_view::npos) return false;
  auto cps = text::code_points(name);
  if (!cps) return false;
  for (char32_t c : *cps)
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find('/', start);
    std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string clean_file_name(std::string_view text) {
  constexpr std::size_t kKeep = 60;
  std::u32string kept;
  for (std::size_t i = 0; i < text.size() && kept.size() < kKeep;) {
    // One character at a time; a byte that begins no valid character is dropped.
    std::size_t len = 1;
    auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 >= 0xC0) len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    auto one = i + len <= text.size() ? text::code_points(text.substr(i, len)) : std::nullopt;
    if (!one || one->size() != 1) {
      ++i;
      continue;
    }
    char32_t c = one->front();
    i += len;
    if (text::unicode_alnum(c) || c == U' ' || c == U'.' || c == U'_' || c == U'-') kept.push_back(c);
  }
  // Blanks and dots go from the front until neither leads: a single pass (blanks, dots, blanks)
  // would leave ". .." as "..".
  std::size_t lead = 0;
  while (lead < kept.size() && (kept[lead] == U' ' || kept[lead] == U'.')) ++lead;
  kept.erase(0, lead);
  while (!kept.empty() && kept.back() == U' ') kept.pop_back();
  if (kept.empty()) return "scene";
  std::string out;
  for (char32_t c : kept) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace vt::engines
