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

Result<Document> parse_strict(std::string_view text);
// Reads a whole file and parses it; a missing or unreadable file is an error too.
Result<Document> read_strict_file(const std::filesystem::path& path);

// Escapes a member name for a JSON pointer.
std::string pointer_token(std::string_view key);

}  // namespace vt::json
