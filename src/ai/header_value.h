#pragma once
// MCP header values, which a client may send as "=?base64?...?=" when they are not plain text.
#include <string>
#include <string_view>

namespace vt::ai {

// Empty and short texts, and texts not in that form, stay as they are; the Base64 form is
// decoded (standard alphabet, "=" skipped wherever it stands); another character or bytes that
// are not UTF-8 give the empty text.
std::string decode_header_value(std::string_view text);

}  // namespace vt::ai
