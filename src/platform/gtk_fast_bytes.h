#pragma once
// Private to the layer: the shell's side of its web-process extension, which carries invoke
// bodies and answers through memfd arenas instead of the invoke scheme.
#include <optional>
#include <string>

#include "platform/shell_app.h"

namespace vt::platform {

// Script placed inside the invoke object's closure, after its scheme-based `invoke(cmd, args,
// options)` and its `key`: defines `fastInvoke`, with the same interface, which goes through
// the extension's entry point when the document has one and falls back to `invoke` otherwise.
std::string fast_invoke_script();

// The folder the extension is loaded from: the option when given, else `webext` beside the
// program.
std::optional<std::string> fast_bytes_dir(const AppOptions& options);

}  // namespace vt::platform
