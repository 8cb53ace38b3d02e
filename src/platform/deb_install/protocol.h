#pragma once
// What the shell and the root side of a .deb update agree on: the program's name and
// arguments, and the exit codes the shell tells apart from the installer's own.
//   veltrane-deb-install <apt-get> <sha256 hex of the verified bytes> <their size in bytes,
//                        decimal> <package path>
namespace vt::deb_install {

inline constexpr const char* kProgramName = "veltrane-deb-install";
// The package read by the root side is not the one the shell verified.
inline constexpr int kExitChanged = 70;
// The arguments, the package (not a regular file, or not openable) or the private copy could
// not be used.
inline constexpr int kExitUnusable = 71;

}  // namespace vt::deb_install
