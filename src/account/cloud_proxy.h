#pragma once
// The pages' way to the website's API: an allow-listed path, the stored token added as a
// bearer token, and the answer handed back as a frame (status, a few headers, the body) that
// is written into a memory file as it arrives and reaches the page without another copy.
#include <cstdint>
#include <string>
#include <string_view>

#include "account/account_state.h"
#include "net/http_client.h"
#include "shell/command.h"

namespace vt::account {

inline constexpr std::string_view kMissingPathText = "missing path";
inline constexpr std::string_view kNotAllowedText = "not_allowed: only the sync API";
inline constexpr std::string_view kOnlyGetPostText = "only GET and POST";

// Whether `path` equals `entry` or begins with it followed directly by "?".
bool path_matches(std::string_view path, std::string_view entry);
// A version text of an add-on package: 5 to 61 characters, a digit first, then ASCII letters,
// digits, "+", "-" and ".".
bool version_text_ok(std::string_view version);
// "/addons/package/" + slug + "/" + version, nothing after it.
bool addon_package_path(std::string_view path);
// The allow list, then the tests every allowed path must also pass.
bool cloud_path_allowed(std::string_view path);

// The headers text of a frame: those of the passed-on answer headers that are present and
// printable, as a JSON object with sorted keys.
std::string frame_headers_text(const net::HeaderList& headers);

// The website's host name in the texts.
std::string site_host(const Account& account);
std::string revoked_message(const Account& account);

shell::CommandResult vt_cloud_request(Account& account, const shell::Call& call);

}  // namespace vt::account
