// normalize_join_code on any text: the result is in the alphabet, 2 + 5 characters, and a second
// pass leaves it unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "live/session/join_code.h"
#include "live/session/labels.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parts = vt::live::normalize_join_code(text);
  if (!parts) return 0;
  if (parts->tag.size() != 2 || parts->secret.size() != 5) std::abort();
  for (char c : parts->tag + parts->secret) {
    if (vt::live::labels::kInviteAlphabet.find(c) == std::string_view::npos) std::abort();
  }
  auto again = vt::live::normalize_join_code(parts->tag + "-" + parts->secret);
  if (!again || !(*again == *parts)) std::abort();
  return 0;
}
