#pragma once
// Compiled-in application configuration.
#include <string_view>

namespace vt::config {

inline constexpr std::string_view kProductName = "Veltrane Brevan";
// The build gives the version (the project's declaration in CMake).
inline constexpr std::string_view kVersion = VT_VERSION;
inline constexpr std::string_view kAppId = "com.veltrane.brevan";
inline constexpr std::string_view kPackageName = "veltrane-desktop";
inline constexpr std::string_view kPackageDescription =
    "Veltrane desktop shell: one app's browser edition in a system webview window (WebView2 on "
    "Windows)";
inline constexpr std::string_view kPlatform = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "aarch64";
#else
inline constexpr std::string_view kArch = "unknown";
#endif
// Minisign public key (Base64, 56 characters of key material in its file form) that update
// packages are checked against when shell.json names none. A setting, not a secret.
inline constexpr std::string_view kUpdatePublicKey =
    "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3dW5aZ0pGvq3Kx0ClOTqo7TTaqFhwYHYMyK"
    "N0KJ8N9i5G";
// The product website's API base address (no trailing slash).
inline constexpr std::string_view kWebsiteBase = "https://brevan.veltrane.com";

}  // namespace vt::config
