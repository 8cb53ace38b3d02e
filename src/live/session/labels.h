#pragma once
// The fixed strings of the live protocol that both ends must share: the invite alphabet and the
// labels of the pairing and key schedule. The page's joiner side uses the same values; the
// build writes them to `live/labels.json` in the build tree for joiners in other languages.
#include <string_view>

namespace vt::live::labels {

// Crockford's base-32 digits: invite codes, relay rooms and mDNS tags.
inline constexpr std::string_view kInviteAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// HKDF salt of every key step; first part of both SPAKE2 identities.
inline constexpr std::string_view kProtocol = "vtbrevan-live/1";
// HKDF info of one ratchet step of a frame key.
inline constexpr std::string_view kRatchet = "next";
// Second parts of the SPAKE2 identities (the code's context follows).
inline constexpr std::string_view kJoinerIdentity = "/joiner/";
inline constexpr std::string_view kHostIdentity = "/host/";
// HKDF info of each side's confirmation key.
inline constexpr std::string_view kJoinerConfirm = "joiner confirm";
inline constexpr std::string_view kHostConfirm = "host confirm";
// First part of each side's confirmation MAC input.
inline constexpr std::string_view kJoinerMac = "joiner";
inline constexpr std::string_view kHostMac = "host";
// HKDF info of the frame keys: the joiner seals with j2h, the host with h2j.
inline constexpr std::string_view kFramesJoinerToHost = "frames j2h";
inline constexpr std::string_view kFramesHostToJoiner = "frames h2j";
// HKDF info of the resume secret, and of the audience value and peer ticket made from it.
inline constexpr std::string_view kResume = "resume";
inline constexpr std::string_view kAudience = "aud-value";
inline constexpr std::string_view kTicket = "ticket";
// What a room code's mDNS instance name is hashed under (the protocol label, " room", a space):
// rooms are never announced, only this digest of them.
inline constexpr std::string_view kRoomHash = "vtbrevan-live/1 room ";

static_assert(kProtocol.size() == 15 && kRatchet.size() == 4 && kJoinerIdentity.size() == 8 &&
              kHostIdentity.size() == 6 && kJoinerConfirm.size() == 14 && kHostConfirm.size() == 12 &&
              kJoinerMac.size() == 6 && kHostMac.size() == 4 && kFramesJoinerToHost.size() == 10 &&
              kFramesHostToJoiner.size() == 10 && kResume.size() == 6 && kAudience.size() == 9 &&
              kTicket.size() == 6 && kRoomHash.size() == 21 && kRoomHash.starts_with(kProtocol) &&
              kInviteAlphabet.size() == 32);

// Every label with the name the labels file gives it, in a fixed order.
struct NamedLabel {
  std::string_view name;
  std::string_view value;
};
inline constexpr NamedLabel kAll[] = {
    {"invite_alphabet", kInviteAlphabet},
    {"protocol", kProtocol},
    {"ratchet", kRatchet},
    {"joiner_identity", kJoinerIdentity},
    {"host_identity", kHostIdentity},
    {"joiner_confirm", kJoinerConfirm},
    {"host_confirm", kHostConfirm},
    {"joiner_mac", kJoinerMac},
    {"host_mac", kHostMac},
    {"frames_j2h", kFramesJoinerToHost},
    {"frames_h2j", kFramesHostToJoiner},
    {"resume", kResume},
    {"audience", kAudience},
    {"ticket", kTicket},
    {"room_hash", kRoomHash},
};

}  // namespace vt::live::labels
