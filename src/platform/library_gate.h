#pragma once
// The libraries that only some features use are loaded when a feature first needs them
// (src/app/lazy_load/). Each feature asks here before its first call: a missing or broken library
// then answers the feature's error naming it, and the rest of the program goes on. A call that
// comes before any ask throws instead (its command answers "error: a command needs ..."); the
// command table names the libraries each command can reach.
#include <initializer_list>
#include <string_view>

#include "common/result.h"

namespace vt::platform {

// "<feature> needs <soname>, which could not be loaded: <why>" when the library or one of the
// functions the program calls in it is missing; the start log says so once. Always fine when
// the libraries are linked at start.
Status need_library(std::string_view soname, std::string_view feature);
// The same for several libraries, in order; the first that fails answers.
Status need_libraries(std::initializer_list<std::string_view> sonames, std::string_view feature);

// The sonames of the first-use libraries, as the program loads them.
inline constexpr std::string_view kCurlLibrary = "libcurl.so.4";
inline constexpr std::string_view kCupsLibrary = "libcups.so.2";
inline constexpr std::string_view kHidLibrary = "libhidapi-hidraw.so.0";
inline constexpr std::string_view kMidiLibrary = "librtmidi.so.6";
inline constexpr std::string_view kAvahiCommonLibrary = "libavahi-common.so.3";
inline constexpr std::string_view kAvahiClientLibrary = "libavahi-client.so.3";
inline constexpr std::string_view kSodiumLibrary = "libsodium.so.23";
inline constexpr std::string_view kCryptoLibrary = "libcrypto.so.3";
inline constexpr std::string_view kSslLibrary = "libssl.so.3";

}  // namespace vt::platform
