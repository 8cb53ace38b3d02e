#pragma once
// Arguments of the commands whose payload is a run of bytes: the bytes come as the body (or a
// JSON form of it) and the other arguments as `x-vt-` request headers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "shell/command.h"

namespace vt::shell {

// Decodes a percent-encoded header value ("+" stays "+"); nothing unless it decodes to UTF-8.
std::optional<std::string> header_text(std::string_view raw);

// The payload as bytes: raw bytes, JSON null (no bytes), an array of whole numbers 0..255, or
// an object whose `b64` is canonical standard Base64. Nothing for any other payload.
std::optional<Bytes> body_bytes(const Call& call);
// One element of a JSON array payload; nothing refuses the whole array.
std::optional<std::uint8_t> body_byte(const Json& element);
// Strict standard Base64: canonical padding, zero trailing bits, no white space, no URL alphabet.
std::optional<Bytes> base64_decode_strict(std::string_view text);

// A request header: absent when missing, when a byte is not visible ASCII or tab, or (for a
// percent-encoded header) when it does not decode.
std::optional<std::string> take_header(const Call& call, std::string_view name, bool percent);

// The main header and body of each raw-body command, with its answers when the header is
// absent or the body refused (empty: the command has a default, or no such refusal).
struct RawBodyRule {
  std::string_view command, header;
  bool percent;
  std::string_view absent_text, refused_text;
};
const std::vector<RawBodyRule>& raw_body_rules();
const RawBodyRule* raw_body_rule(std::string_view command);

// The command's main header, or its tabled answer when absent.
Result<std::string> required_header(const Call& call, std::string_view command);
// The command's body, or its tabled answer when refused.
Result<Bytes> required_body(const Call& call, std::string_view command);

}  // namespace vt::shell
