/*
 * Turns a call's payload and headers into checked bytes and text for the commands in one rule
 * table. A command name selects its rule; required_header and required_body then run take_header
 * and body_bytes on the call and, when these yield nothing, answer with the rule's refusal text.
 * The decoders report a refusal only as an empty optional, so a present but empty value is a
 * success. The tables are constant, and no call leaves state behind for the next.
 */
#include "shell/raw_body.h"

#include <array>

#include "common/text.h"

namespace vt::shell {

// UTF-8 is checked after decoding, since escapes can spell arbitrary bytes: "%C3%A9" gives a valid
// two-byte character, while "%FF" gives a lone 0xFF and is refused.
std::optional<std::string> header_text(std::string_view raw) {
  auto decoded = text::percent_decode(raw);
  if (!decoded || !text::valid_utf8(*decoded)) return std::nullopt;
  return decoded;
}

std::optional<std::uint8_t> body_byte(const Json& element) {
  // Only integer tokens count: 5.0 or 1e0 parse as floating point and are refused.
  if (element.is_number_unsigned()) {
    // Read at full width and range-checked before narrowing: a direct cast would turn 256 into 0.
    auto v = element.get<std::uint64_t>();
    if (v <= 255) return static_cast<std::uint8_t>(v);
    return std::nullopt;
  }
  // Unsigned values have returned above, so this sees signed storage: negatives from parsed text,
  // or numbers built from a signed C++ value, which may still lie in 0..255.
  if (element.is_number_integer()) {
    auto v = element.get<std::int64_t>();
    if (v >= 0 && v <= 255) return static_cast<std::uint8_t>(v);
  }
  return std::nullopt;
}

namespace {
// Maps a byte to its six-bit value ('A' to 0, '/' to 63) and everything else to -1. '=' is also
// -1, so padding in a wrong place fails the ordinary lookup.
constexpr std::array<std::int8_t, 256> make_b64_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kB64 = make_b64_table();
}  // namespace

std::optional<Bytes> base64_decode_strict(std::string_view text) {
  // Empty text passes this test, skips the loop and decodes to no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<std::size_t>(k)];
      // Padding counts only in the third or fourth place of the last group; its zero value fills
      // the group and the matching bytes are not written out.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a letter after padding
      v[k] = kB64[static_cast<unsigned char>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    // The bits past the last whole byte must be zero in canonical text.
    if (pad == 2 && (v[1] & 0x0F) != 0) return std::nullopt;
    // One pad leaves two spare bits: "TWE=" ends in E (4, low bits 00) and decodes to "Ma", while
    // "TWF=" ends in F (5, low bits 01) and is refused. Each byte string thus has a single
    // accepted spelling.
    if (pad == 1 && (v[2] & 0x03) != 0) return std::nullopt;
    // Four six-bit values make 24 bits: "TWFu" is 19, 22, 5, 46, hence 0x4D616E, "Man".
    auto n = static_cast<std::uint32_t>((v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

std::optional<Bytes> body_bytes(const Call& call) {
  if (call.raw) return call.body;
  const Json& p = call.args;
  if (p.is_null()) return Bytes{};
  if (p.is_array()) {
    Bytes out;
    out.reserve(p.size());
    for (const auto& element : p) {
      auto b = body_byte(element);
      if (!b) return std::nullopt;
      out.push_back(*b);
    }
    return out;
  }
  if (p.is_object()) {
    auto it = p.find("b64");
    if (it == p.end() || !it->is_string()) return std::nullopt;
    return base64_decode_strict(it->get_ref<const std::string&>());
  }
  return std::nullopt;
}

// The character check applies to the value as sent, before decoding, so a percent-encoded header
// can still yield characters beyond visible ASCII.
std::optional<std::string> take_header(const Call& call, std::string_view name, bool percent) {
  auto it = call.headers.find(std::string(name));
  if (it == call.headers.end()) return std::nullopt;
  for (char ch : it->second) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  if (!percent) return it->second;
  return header_text(it->second);
}

// Built once and kept for the life of the program, so the pointers raw_body_rule returns into it
// stay valid.
const std::vector<RawBodyRule>& raw_body_rules() {
  static const std::vector<RawBodyRule> rules = {
      {"vt_write_file", "x-vt-path", true, "missing path", "expected bytes"},
      {"vt_create_file_exclusive", "x-vt-path", true, "missing path", "expected bytes"},
      {"vt_print", "x-vt-print", true, "invalid: missing job", "invalid: expected bytes"},
      // The payload's JSON text is sent as the body when it is not bytes.
      {"vt_cloud_request", "x-vt-path", false, "missing path", ""},
      {"vt_live_send", "x-vt-live", false, "missing id", "expected bytes"},
      // The view header is carried but not used.
      {"vt_live_start_from", "x-vt-view", false, "", "expected bytes"},
      {"vt_engine_start", "x-vt-engine", true, "invalid: missing job", "invalid: expected the plate"},
      {"vt_engine_open", "x-vt-open", true, "invalid: missing job", "invalid: expected the package"},
      {"vt_engine_send", "x-vt-open", true, "invalid: missing job", "invalid: expected the package"},
      // An absent name means "plate".
      {"vt_engine_bambu_connect", "x-vt-name", true, "", "invalid: expected the file"},
      {"vt_engine_addon_find", "x-vt-engine", true, "invalid: missing job", ""},
      {"vt_engine_addon_pick", "x-vt-engine", true, "invalid: missing job", ""},
      {"vt_engine_addon_start", "x-vt-engine", true, "invalid: missing job", "invalid: expected the package"},
      // Sent with no body when the body is not bytes.
      {"vt_machine_request", "x-vt-url", false, "missing url", ""},
      {"vt_render_send", "x-vt-render", false, "missing id", "expected bytes"},
  };
  return rules;
}

const RawBodyRule* raw_body_rule(std::string_view command) {
  for (const auto& r : raw_body_rules())
    if (r.command == command) return &r;
  return nullptr;
}

Result<std::string> required_header(const Call& call, std::string_view command) {
  const RawBodyRule* rule = raw_body_rule(command);
  if (!rule) return err("invalid: " + std::string(command) + " takes no raw-body header");
  auto value = take_header(call, rule->header, rule->percent);
  if (value) return std::move(*value);
  // A command with a default never refuses its header; it should not ask for it this way.
  if (rule->absent_text.empty()) return err("invalid: missing " + std::string(rule->header));
  return err(std::string(rule->absent_text));
}

Result<Bytes> required_body(const Call& call, std::string_view command) {
  const RawBodyRule* rule = raw_body_rule(command);
  if (!rule) return err("invalid: " + std::string(command) + " takes no raw body");
  auto bytes = body_bytes(call);
  if (bytes) return std::move(*bytes);
  // Keeps the answer from being an empty message for rules that have no refusal text.
  if (rule->refused_text.empty()) return err("invalid: expected bytes");
  return err(std::string(rule->refused_text));
}

}  // namespace vt::shell
