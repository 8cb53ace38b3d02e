#pragma once
// Private to the layer: a file as a stream for a scheme answer, paced to the view that asked.
#include <webkit2/webkit2.h>

#include <cstdint>

#include "common/unique_fd.h"

namespace vt::platform {

// A new stream (full reference) giving `length` bytes of `fd` from its current offset, read on
// worker threads and no faster than `view`'s web process takes them (as fast as WebKit asks
// when `view` is null or goes).
GInputStream* paced_file_stream(UniqueFd fd, std::uint64_t length, WebKitWebView* view);

}  // namespace vt::platform
