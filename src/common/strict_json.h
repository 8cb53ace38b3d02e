#pragma once
// The one strict reader of the shell's own JSON files: no byte-order mark, no trailing text,
// nesting at most 128 deep, UTF-8 strings; object members given twice are recorded so that a
// record reader can refuse a known key given twice while a map keeps the later value.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace vt::json {

using Json = nlohmann::json;

inline constexpr int kMaxDepth = 128;

struct Document {
  Json value;  // a member given twice holds its later value
  // JSON pointers ("/updates/test") of object members given more than once.
  std::set<std::string> repeated;
  bool is_repeated(const std::string& pointer) const { return repeated.count(pointer) != 0; }
};

// The most the shell reads of one of its own files; a larger one counts as unreadable.
inline constexpr std::size_t kOwnFileLimit = std::size_t{16} << 20;

// The one reader of the shell's own files: a non-blocking open (a FIFO cannot hang it), regular
// files only (a folder or a device such as /dev/zero is refused), at most `limit` bytes. A
// missing file answers an error beginning "not_found: ".
Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit = kOwnFileLimit);

Result<Document> parse_strict(std::string_view text);
// Reads a whole file and parses it; a missing or unreadable file is an error too.
Result<Document> read_strict_file(const std::filesystem::path& path);

// Escapes a member name for a JSON pointer.
std::string pointer_token(std::string_view key);

}  // namespace vt::json
