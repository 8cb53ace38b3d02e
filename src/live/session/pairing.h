#pragma once
// The pairing's cryptography and key schedule: SPAKE2 on a code's secret, the confirmation
// MACs, and the keys derived from the shared key (frame keys, resume secret, audience value,
// peer ticket). The message handling that drives it belongs to the session.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/bytes.h"
#include "common/result.h"
#include "live/session/frames.h"
#include "live/session/hkdf.h"
#include "live/session/random.h"
#include "live/session/spake2.h"

namespace vt::live {

enum class PairingSide : std::uint8_t { joiner, host };

// What a Peer keeps between the two "pake" messages.
struct Pairing {
  Bytes secret;   // the code's secret (the SPAKE2 password)
  Bytes context;  // the code's context ("lan:" + tag, "relay:...", "rejoin:" + session id)
  Spake2Message joiner_message{};
  Spake2Message host_message{};
  Key32 shared_key{};

  Pairing() = default;
  Pairing(const Pairing&) = default;
  Pairing& operator=(const Pairing&) = default;
  Pairing(Pairing&&) = default;
  Pairing& operator=(Pairing&&) = default;
  ~Pairing();  // wipes the secret and the shared key
};

// SPAKE2 identity of a side: protocol label, the side's identity word, the context.
Bytes pairing_identity(PairingSide side, std::span<const std::uint8_t> context);

// The host's half of SPAKE2 for a joiner's first message (side B, the code's secret as the
// password): the Pairing to keep, with the host's message to send back. Fails ("spake2: ...")
// on a message SPAKE2 refuses.
Result<Pairing> host_pairing(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> context,
                             std::span<const std::uint8_t> joiner_message, const RandomFill& random);

// HMAC-SHA256 under hkdf_expand(shared key, the side's confirmation label) of the side's MAC
// word, the joiner's message and the host's message.
Key32 confirm_mac(const Pairing& p, PairingSide side);

// Whether `received` is the side's confirmation: exactly 32 bytes, compared without stopping
// at the first difference.
bool confirm_mac_matches(const Pairing& p, PairingSide side, std::span<const std::uint8_t> received);

// The keys made from the shared key after both confirmations.
struct PairingKeys {
  Key32 joiner_to_host{};  // the joiner seals with it
  Key32 host_to_joiner{};  // the host seals with it
  Key32 resume{};
  ~PairingKeys();
};
PairingKeys pairing_keys(const Key32& shared_key);

// The host's key state: send host-to-joiner (0x48), receive joiner-to-host (0x4A), initiator.
KeyState host_key_state(const PairingKeys& keys);
// A joiner's: the mirror, following rekeys.
KeyState joiner_key_state(const PairingKeys& keys);

// The audience value: unpadded base64url of hkdf_expand(resume, audience label), 43 characters.
std::string pairing_audience(const Key32& resume);
// The peer ticket: hkdf_expand(resume, ticket label).
Key32 pairing_ticket(const Key32& resume);

}  // namespace vt::live
