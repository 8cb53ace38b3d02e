// The payload forms of raw-body commands. The first byte picks the form: raw bytes, any JSON
// payload, or a `b64` text; accepted Base64 must be exactly the canonical text of its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/raw_body.h"

namespace {
// The reference for the `b64` checks below: it writes standard Base64 with padding, three bytes to
// four digits. One byte 0x4D gives n = 0x4D0000, so digits 19 and 16, "TQ==".
std::string encode_b64(const vt::Bytes& b) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8) | b[i + 2];
    // n has at most 24 bits, so this shift leaves a value under 64 and needs no mask.
    out += a[n >> 18];
    out += a[(n >> 12) & 63];
    out += a[(n >> 6) & 63];
    out += a[n & 63];
  }
  // The bits of n that no byte fills stay zero, which makes the tail canonical: "TR==" would not
  // compare equal to "TQ==".
  if (b.size() - i == 1) {
    std::uint32_t n = std::uint32_t{b[i]} << 16;
    out += a[n >> 18];
    out += a[(n >> 12) & 63];
    out += "==";
  } else if (b.size() - i == 2) {
    std::uint32_t n = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8);
    out += a[n >> 18];
    out += a[(n >> 12) & 63];
    out += a[(n >> 6) & 63];
    out += '=';
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  vt::shell::Call call;
  switch (data[0] % 3) {
    case 0: {
      call.raw = true;
      call.body.assign(rest.begin(), rest.end());
      auto b = vt::shell::body_bytes(call);
      if (!b || *b != call.body) std::abort();
      break;
    }
    case 1: {
      call.args = vt::shell::Json::parse(rest, nullptr, false);
      // With exceptions switched off, text that is not JSON comes back as a discarded value.
      if (call.args.is_discarded()) return 0;
      auto b = vt::shell::body_bytes(call);
      // An accepted array gives one byte for each element.
      if (b && call.args.is_array() && b->size() != call.args.size()) std::abort();
      // Looking up a missing "b64" inserts null, and get then throws, so accepting such an object
      // also ends the run.
      if (b && call.args.is_object() && encode_b64(*b) != call.args["b64"].get<std::string>()) std::abort();
      // Null may give bytes; a number, string or boolean must be refused.
      if (b && !call.args.is_array() && !call.args.is_object() && !call.args.is_null()) std::abort();
      break;
    }
    default: {
      auto strict = vt::shell::base64_decode_strict(rest);
      if (strict && encode_b64(*strict) != rest) std::abort();
      call.args = vt::shell::Json::object();
      call.args["b64"] = std::string(rest);
      auto b = vt::shell::body_bytes(call);
      // Both routes must agree on refusal as well as on the bytes.
      if (b.has_value() != strict.has_value() || (b && *b != *strict)) std::abort();
      break;
    }
  }
  return 0;
}
