#pragma once
// Writing a tree of files below an open folder without ever following a link: every folder is
// made with mkdirat and entered with openat(O_NOFOLLOW), every file is made exclusively. A link
// planted anywhere below the folder fails the step that meets it instead of leading elsewhere.
// Failures answer the system's description alone; callers put their own code in front.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace vt::engines {

// The modes of the folders and files made in the person's own folders: the umask decides.
inline constexpr mode_t kFolderMode = 0777;
inline constexpr mode_t kFileMode = 0666;

// Opens a folder by its full path (the last component must not be a link).
Result<UniqueFd> open_folder_nofollow(const std::filesystem::path& path);
// Enters the sub-folder `name` of `dir`, making it first with `mode` when `create` is set (an
// existing one is entered as it is).
Result<UniqueFd> enter_folder(int dir, const std::string& name, bool create, mode_t mode);
// Enters the folders above the last part of a relative name ("a/b/c" -> "a/b"); `dir` itself is
// duplicated when the name has one part.
Result<UniqueFd> enter_parent_folders(int dir, std::string_view relative, bool create, mode_t mode);
// The last part of a relative name.
std::string last_part(std::string_view relative);
// Makes a new file (never over an existing name, never executable) and writes all the bytes; on
// a failure the file it made is removed.
Status write_new_file(int dir, const std::string& name, std::span<const std::uint8_t> bytes, mode_t mode);
Status write_new_file(int dir, const std::string& name, std::string_view text, mode_t mode);

}  // namespace vt::engines
