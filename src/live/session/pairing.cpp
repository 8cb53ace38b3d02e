/*
 * Runs the host's half of the pairing and derives what follows from it. host_pairing checks the
 * joiner's message and keeps both messages with the shared key; confirm_mac binds those messages
 * to that key, and pairing_keys splits it into two frame keys and a resume secret. The key states
 * give the two ends mirrored directions. The audience and ticket come from the resume secret
 * alone, so they can be recomputed without the shared key.
 */
#include "live/session/pairing.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <sodium.h>

#include "live/session/sodium_ready.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "live/session/labels.h"
#include "live/session/secret_compare.h"

namespace vt::live {

// Moving a Pairing copies the shared key array, so a moved-from object still holds the key and is
// wiped here too.
Pairing::~Pairing() {
  sodium_memzero(secret.data(), secret.size());
  sodium_memzero(shared_key.data(), shared_key.size());
}

PairingKeys::~PairingKeys() {
  sodium_memzero(joiner_to_host.data(), joiner_to_host.size());
  sodium_memzero(host_to_joiner.data(), host_to_joiner.size());
  sodium_memzero(resume.data(), resume.size());
}

Bytes pairing_identity(PairingSide side, std::span<const std::uint8_t> context) {
  auto word = side == PairingSide::joiner ? labels::kJoinerIdentity : labels::kHostIdentity;
  // Context lan:7K on the joiner side gives vtbrevan-live/1/joiner/lan:7K, 15 + 8 + 6 = 29 bytes;
  // sized up front because the copies below write through iterators and do not grow it.
  Bytes id(labels::kProtocol.size() + word.size() + context.size());
  auto at = std::copy(labels::kProtocol.begin(), labels::kProtocol.end(), id.begin());
  at = std::copy(word.begin(), word.end(), at);
  std::copy(context.begin(), context.end(), at);
  return id;
}

Result<Pairing> host_pairing(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> context,
                             std::span<const std::uint8_t> joiner_message, const RandomFill& random) {
  // The copy into the fixed-size p.joiner_message below relies on this exact length.
  if (joiner_message.size() != kSpake2MessageSize) return err("spake2: message is not 33 bytes");
  auto host = Spake2::start(Spake2Side::b, secret, pairing_identity(PairingSide::joiner, context),
                            pairing_identity(PairingSide::host, context), random);
  auto key = host.finish(joiner_message);
  if (!key) return std::move(key).take_error();
  Pairing p;
  p.secret.assign(secret.begin(), secret.end());
  p.context.assign(context.begin(), context.end());
  std::copy(joiner_message.begin(), joiner_message.end(), p.joiner_message.begin());
  p.host_message = host.message();
  p.shared_key = *key;
  // p has its own copy by now; this clears the one left in the result.
  sodium_memzero(key->data(), key->size());
  return p;
}

namespace {

// Fetched once: a fetch walks OpenSSL's provider tables.
EVP_MAC* hmac_method() {
  static std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
  return mac.get();
}

}  // namespace

Key32 confirm_mac(const Pairing& p, PairingSide side) {
  bool joiner = side == PairingSide::joiner;
  // Key and word both differ by side, so one side's MAC does not pass as the other's.
  Key32 key = hkdf_expand(p.shared_key, joiner ? labels::kJoinerConfirm : labels::kHostConfirm);
  auto word = as_bytes(joiner ? labels::kJoinerMac : labels::kHostMac);
  Key32 mac{};
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(
      hmac_method() ? EVP_MAC_CTX_new(hmac_method()) : nullptr, &EVP_MAC_CTX_free);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  std::size_t out_len = 0;
  // The chain stops at the first failure, and a failed fetch shows up as a null ctx. ok is tested
  // after the key is wiped.
  bool ok = ctx && EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx.get(), word.data(), word.size()) == 1 &&
            EVP_MAC_update(ctx.get(), p.joiner_message.data(), p.joiner_message.size()) == 1 &&
            EVP_MAC_update(ctx.get(), p.host_message.data(), p.host_message.size()) == 1 &&
            EVP_MAC_final(ctx.get(), mac.data(), &out_len, mac.size()) == 1 && out_len == mac.size();
  sodium_memzero(key.data(), key.size());
  // Cannot fail with a working libcrypto; a wrong MAC silently taken would be worse.
  if (!ok) std::abort();
  return mac;
}

bool confirm_mac_matches(const Pairing& p, PairingSide side, std::span<const std::uint8_t> received) {
  // side names the end whose confirmation was received, not the one checking it.
  Key32 expected = confirm_mac(p, side);
  bool same = secret_equal(expected, received);
  sodium_memzero(expected.data(), expected.size());
  return same;
}

PairingKeys pairing_keys(const Key32& shared_key) {
  PairingKeys k;
  k.joiner_to_host = hkdf_expand(shared_key, labels::kFramesJoinerToHost);
  k.host_to_joiner = hkdf_expand(shared_key, labels::kFramesHostToJoiner);
  k.resume = hkdf_expand(shared_key, labels::kResume);
  return k;
}

KeyState host_key_state(const PairingKeys& keys) {
  KeyState k;
  k.resume = keys.resume;
  k.send = DirectionState(keys.host_to_joiner, 0, kDirHostToJoiner, 0);
  k.recv = DirectionState(keys.joiner_to_host, 0, kDirJoinerToHost, 0);
  k.recv_limit = 0;
  k.initiator = 1;
  return k;
}

KeyState joiner_key_state(const PairingKeys& keys) {
  KeyState k;
  k.resume = keys.resume;
  // Same key and direction byte as the host's recv: the byte enters the nonce, so a mismatch would
  // make the tag fail.
  k.send = DirectionState(keys.joiner_to_host, 0, kDirJoinerToHost, 0);
  k.recv = DirectionState(keys.host_to_joiner, 0, kDirHostToJoiner, 0);
  k.recv_limit = 0;
  k.initiator = 0;
  return k;
}

std::string pairing_audience(const Key32& resume) {
  Key32 aud = hkdf_expand(resume, labels::kAudience);
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // 32 bytes take 43 base64url characters; the macro counts the NUL too, so 44 are reserved and
  // one is cut off below.
  std::string out(sodium_base64_ENCODED_LEN(aud.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), aud.data(), aud.size(), kVariant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Key32 pairing_ticket(const Key32& resume) { return hkdf_expand(resume, labels::kTicket); }

}  // namespace vt::live
