/*
 * Turns random bytes into a typable code and folds what a person typed back to the same alphabet,
 * so a made code comes back as its own tag and secret.
 */
#include "live/session/join_code.h"

#include <sodium.h>

#include "live/session/sodium_ready.h"

#include <array>
#include <cstdint>

#include "live/session/labels.h"

namespace vt::live {

std::string make_join_code_text(const RandomFill& random) {
  std::array<std::uint8_t, 7> bytes;
  random(bytes);
  std::string text;
  text.reserve(8);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 2) text += '-';
    // 32 characters divide 256 evenly, so masking favours none of them; 0xE7 gives 7, the
    // character '7'.
    text += labels::kInviteAlphabet[bytes[i] & 0x1Fu];
  }
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

std::optional<JoinCodeParts> normalize_join_code(std::string_view text) {
  std::string kept;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c > 127) return std::nullopt;
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c == ' ' || c == '-') continue;
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    // Tested after the folding above, so U is the one letter refused.
    if (labels::kInviteAlphabet.find(static_cast<char>(c)) == std::string_view::npos) return std::nullopt;
    if (kept.size() == 7) return std::nullopt;
    kept += static_cast<char>(c);
  }
  if (kept.size() != 7) return std::nullopt;
  return JoinCodeParts{kept.substr(0, 2), kept.substr(2)};
}

}  // namespace vt::live
