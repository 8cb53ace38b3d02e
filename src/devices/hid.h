#pragma once
// HID input: the listed 3D mice, their reader threads and the vt_hid_ commands.
#include <memory>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "shell/command.h"

namespace vt::devices {

inline constexpr int kHidReadWaitMs = 100;

// The listed controllers; empty when the layer cannot list.
std::vector<HidRow> hid_enumerate(platform::HidLayer& layer);

// Lists again, opens the row with the id, reports to the opener, then reads until stopped or
// the device fails, delivering each report to the windows.
void hid_reader_thread(ReaderStart<HidReport> start, std::shared_ptr<platform::HidLayer> layer);

shell::OrderedJson hid_row_json(const HidRow& row);
shell::OrderedJson hid_report_json(const HidReport& report);

// The commands.
shell::CommandResult vt_hid_list(Devices& devices);
shell::CommandResult vt_hid_blocked(Devices& devices);
shell::CommandResult vt_hid_rule(Devices& devices);
shell::CommandResult vt_hid_open(Devices& devices, const std::string& label, const std::string& id);
shell::CommandResult vt_hid_recv(Devices& devices, const std::string& label, const std::string& id);
shell::CommandResult vt_hid_close(Devices& devices, const std::string& label, const std::string& id);

}  // namespace vt::devices
