#pragma once
// Invite codes that people type: two characters of tag, "-", five of secret, all from the
// invite alphabet (Crockford's base-32 digits).
#include <optional>
#include <string>
#include <string_view>

#include "live/session/random.h"

namespace vt::live {

struct JoinCodeParts {
  std::string tag;     // 2 characters: the code's kid
  std::string secret;  // 5 characters: the SPAKE2 password
  friend bool operator==(const JoinCodeParts&, const JoinCodeParts&) = default;
};

// A fresh code text such as "7K-4MQ2P": 7 random bytes, the low 5 bits of each picking a
// character.
std::string make_join_code_text(const RandomFill& random);

// Reads a typed code: lower case counts as upper case; spaces and "-" are dropped; I and L read
// as 1, O as 0. Nothing when a character is not ASCII or not in the alphabet, or when other
// than 7 characters remain.
std::optional<JoinCodeParts> normalize_join_code(std::string_view text);

}  // namespace vt::live
