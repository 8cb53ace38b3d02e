#pragma once
// The page's file commands. Each one refuses tablet-document paths, then passes its path
// through the grant gate before touching the disk; no lock is held during file work.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/incoming_bytes.h"
#include "common/result.h"
#include "common/shared_bytes.h"
#include "common/unique_fd.h"
#include "files/grants.h"
#include "shell/command.h"

namespace vt::files {

// Named argument `path` (text): the file's bytes. Regular files only, so a FIFO or a device in
// a granted folder cannot hang the worker.
shell::CommandResult vt_read_file(Grants& grants, const shell::Call& call);
// Header `x-vt-path` and the body: replaces the file atomically; null.
shell::CommandResult vt_write_file(Grants& grants, const shell::Call& call);
// Header `x-vt-path` and the body: true when this call made the file, false when one was there.
shell::CommandResult vt_create_file_exclusive(Grants& grants, const shell::Call& call);
// Named argument `path`: true when a file (or a link, never followed) was removed.
shell::CommandResult vt_remove_file(Grants& grants, const shell::Call& call);
// Named argument `path`: {"mtime", "size"} of a regular file, following links, or null.
shell::CommandResult vt_stat(Grants& grants, const shell::Call& call);
// Named argument `path`: the folder's entries as {"dir", "name"}, folders first, then by the
// lower-case form of the name.
shell::CommandResult vt_list_dir(Grants& grants, const shell::Call& call);

// The file work behind the commands, for callers that have already passed the text gate. With
// `grants`, each one also checks where the file (for writes, creations and removals: the
// folder it is in) really is, on the descriptor it then uses, so a link inside a granted folder
// cannot lead anywhere else; without, it only works on what the path names.
Result<Bytes> read_regular_file(const std::string& path, const Grants* grants = nullptr);
// The same, in a sealed memory file that can be handed to a web process as it is.
// `opened`, when set, hears the file's length once it is open, before any byte is read.
Result<SharedBytes> read_regular_file_shared(const std::string& path,
                                             const std::function<void(std::uint64_t)>& opened = {},
                                             const Grants* grants = nullptr);
// The same from a regular file the caller has open, `size` bytes long when it looked; at most
// `limit` bytes are read, however much the file grows meanwhile.
Result<SharedBytes> read_regular_file_shared(const UniqueFd& fd, std::size_t size,
                                             const std::function<void(std::uint64_t)>& opened = {},
                                             std::uint64_t limit = UINT64_MAX);
// Replaces the file atomically, making missing folders above it.
Status write_granted_file(const std::string& path, std::string_view bytes, const Grants* grants);
// The same with bytes still arriving, each part written as soon as it is there.
Status write_granted_file(const std::string& path, IncomingBytes& incoming, const Grants* grants);
// Makes the file only when nothing of that name is there; true when this call made it.
Result<bool> create_granted_file(const std::string& path, std::string_view bytes, const Grants* grants);
Result<bool> remove_granted_file(const std::string& path, const Grants* grants = nullptr);
// {"size", "mtime"} of a regular file, following links, or null; a refusal only from the grants.
Result<shell::OrderedJson> stat_answer(const std::string& path, const Grants* grants = nullptr);
Result<shell::OrderedJson> list_dir(const std::string& path, const Grants* grants = nullptr);

// The Unicode lower-case form of UTF-8 text (final sigma and dotted capital I included).
std::string unicode_lower(std::string_view text);
// UTF-8 text with each invalid sequence replaced by U+FFFD (`text::lossy_utf8`).
std::string lossy_utf8(std::string_view bytes);

}  // namespace vt::files
