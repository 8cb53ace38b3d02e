#pragma once
// Reading the services a browse of the shell's mDNS layer finds, in the devices' own form.
#include <chrono>
#include <functional>

#include "devices/scanner_rows.h"
#include "platform/mdns.h"

namespace vt::devices {

// Hands on each service the running browse resolves until `listen` is over or the browse ends.
void read_browse(platform::MdnsBrowse& browse, std::chrono::milliseconds listen,
                 const std::function<void(const ResolvedService&)>& found);

}  // namespace vt::devices
