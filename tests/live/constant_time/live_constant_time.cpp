// Run under Valgrind memcheck: every secret input of the live code's comparisons is marked
// undefined, so memcheck reports any branch or memory index that depends on it. Only the final
// answer is marked defined again before it is looked at. With --memcmp, the same inputs go
// through memcmp instead, which memcheck must catch.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "live/session/pairing.h"
#include "live/session/secret_compare.h"

namespace {

int failures = 0;

void poison(const void* p, std::size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
bool declassify(bool v) {
  VALGRIND_MAKE_MEM_DEFINED(&v, sizeof v);
  return v;
}

void expect(bool got, bool want, const char* what) {
  if (got != want) {
    std::fprintf(stderr, "wrong answer: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool use_memcmp = argc > 1 && std::strcmp(argv[1], "--memcmp") == 0;

  // The helper itself, at the lengths the protocol compares (and a few around them), for equal
  // inputs and for inputs that differ in their first, a middle, or their last byte.
  for (std::size_t n : {1u, 16u, 31u, 32u, 33u, 64u}) {
    for (int where : {-1, 0, 1, 2}) {
      std::vector<std::uint8_t> a(n), b(n);
      for (std::size_t i = 0; i < n; ++i) a[i] = b[i] = static_cast<std::uint8_t>(i * 37 + 5);
      std::size_t at = where == 0 ? 0 : where == 1 ? n / 2 : n - 1;
      if (where >= 0) b[at] ^= 0x20;
      poison(a.data(), n);
      poison(b.data(), n);
      bool same = use_memcmp ? std::memcmp(a.data(), b.data(), n) == 0 : vt::live::secret_equal(a, b);
      expect(declassify(same), where < 0, "secret_equal");
    }
  }
  if (use_memcmp) return failures == 0 ? 0 : 1;

  // The confirmation check: the received MAC and the pairing's shared key are secret.
  vt::live::Pairing p;
  p.joiner_message[0] = 0x41;
  p.host_message[0] = 0x42;
  for (std::size_t i = 0; i < p.shared_key.size(); ++i) p.shared_key[i] = static_cast<std::uint8_t>(i);
  auto good = vt::live::confirm_mac(p, vt::live::PairingSide::joiner);
  auto bad = good;
  bad[31] ^= 1;
  for (const auto* mac : {&good, &bad}) {
    auto received = *mac;
    poison(p.shared_key.data(), p.shared_key.size());
    poison(received.data(), received.size());
    bool ok = vt::live::confirm_mac_matches(p, vt::live::PairingSide::joiner, received);
    expect(declassify(ok), mac == &good, "confirm_mac_matches");
    VALGRIND_MAKE_MEM_DEFINED(p.shared_key.data(), p.shared_key.size());
  }
  return failures == 0 ? 0 : 1;
}
