/*
 * Lists multi-axis HID controllers and passes their input reports on to windows. The commands list
 * the hardware afresh, go through the registry in `devices.hid`, or both. Opening a device starts
 * a reader that answers its opener once, then splits and delivers reports through that registry
 * until the stop flag is set or a read fails.
 */
#include "devices/hid.h"

#include <array>

namespace vt::devices {

std::vector<HidRow> hid_enumerate(platform::HidLayer& layer) {
  auto listed = layer.enumerate();
  if (!listed) return {};
  return hid_device_rows(*listed);
}

void hid_reader_thread(ReaderStart<HidReport> start, std::shared_ptr<platform::HidLayer> layer) {
  // Only the id arrives with `start`, so the path comes from a fresh listing; a device unplugged
  // since the opener's own check is answered with kNotPluggedIn.
  auto listed = layer->enumerate();
  if (!listed) return start.reply.send(err("failed: " + listed.error()));
  auto rows = hid_device_rows(*listed);
  auto row = std::find_if(rows.begin(), rows.end(), [&](const HidRow& r) { return r.id == start.id; });
  if (row == rows.end()) return start.reply.send(err(kNotPluggedIn));
  auto device = layer->open(row->path);
  if (!device) return start.reply.send(err("failed: " + device.error()));
  // Each earlier exit has sent its error as the one reply. From here on no reply is left, so a
  // failed read is recorded in the registry instead.
  start.reply.send({});

  std::array<std::uint8_t, kHidDescriptorMax> descriptor{};
  auto size = (*device)->report_descriptor(descriptor);
  // Without a descriptor the first byte is taken for a report ID.
  const bool numbered = size ? reports_are_numbered(std::span(descriptor).first(*size)) : true;

  std::array<std::uint8_t, kHidReportMax> buf{};
  while (!start.stop->load()) {
    auto n = (*device)->read(buf, kHidReadWaitMs);
    if (!n) {
      mark_own_entry_gone(*start.registry, start.id, start.stop);
      break;
    }
    // A read that brings no bytes delivers nothing and goes back to the stop check, so the 100 ms
    // wait lets an idle reader notice a stop.
    if (*n == 0) continue;
    deliver_to_windows(*start.registry, start.id, start.stop, split_report(std::span(buf).first(*n), numbered));
  }
  // The device closes as `device` goes.
}

shell::OrderedJson hid_row_json(const HidRow& row) {
  shell::OrderedJson j;
  j["id"] = row.id;
  j["vendorId"] = row.vendor_id;
  j["productId"] = row.product_id;
  j["productName"] = row.product_name;
  j["usagePage"] = row.usage_page;
  j["usage"] = row.usage;
  return j;
}

shell::OrderedJson hid_report_json(const HidReport& report) {
  shell::OrderedJson j;
  j["reportId"] = report.report_id;
  j["bytes"] = report.bytes;
  return j;
}

namespace {

std::vector<std::string> ids_of(const std::vector<HidRow>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

}  // namespace

shell::CommandResult vt_hid_list(Devices& devices) {
  // Without its library no device can be listed at all: the page is told why, not shown none.
  if (auto ready = devices.hid_layer->ready(); !ready) return err("failed: " + ready.error());
  auto listed = devices.hid_layer->enumerate();
  std::vector<HidRow> rows;
  // A failed listing answers an empty array but marks nothing gone: its empty id list would make
  // each open device look unplugged.
  if (listed) {
    rows = hid_device_rows(*listed);
    mark_gone_devices(*devices.hid, ids_of(rows));
  }
  shell::OrderedJson out = shell::OrderedJson::array();
  for (const auto& r : rows) out.push_back(hid_row_json(r));
  return shell::Answer(std::move(out));
}

shell::CommandResult vt_hid_blocked(Devices& devices) {
  auto& layer = *devices.hid_layer;
  // A failed listing gives no rows here, so the answer is then 0.
  auto n = hid_blocked_count(hid_enumerate(layer), [&](const std::string& p) { return layer.can_open(p); });
  return shell::Answer(shell::Json(n));
}

shell::CommandResult vt_hid_rule(Devices& devices) {
  auto& layer = *devices.hid_layer;
  return shell::Answer(
      shell::Json(hid_rule_text(hid_enumerate(layer), [&](const std::string& p) { return layer.can_open(p); })));
}

shell::CommandResult vt_hid_open(Devices& devices, const std::string& label, const std::string& id) {
  auto listed = ids_of(hid_enumerate(*devices.hid_layer));
  // The lambda holds its own shared pointer to the layer, which keeps the layer alive for the
  // reader after this command has returned.
  auto opened = open_device<HidReport>(devices.hid, listed, label, id, "vt-hid", devices.open_wait,
                                       [layer = devices.hid_layer](ReaderStart<HidReport> start) {
                                         hid_reader_thread(std::move(start), layer);
                                       });
  if (!opened) return std::move(opened).take_error();
  return shell::Answer(shell::Json(nullptr));
}

shell::CommandResult vt_hid_recv(Devices& devices, const std::string& label, const std::string& id) {
  auto items = recv_device(*devices.hid, label, id);
  if (!items) return std::move(items).take_error();
  shell::OrderedJson out = shell::OrderedJson::array();
  for (const auto& r : *items) out.push_back(hid_report_json(r));
  return shell::Answer(std::move(out));
}

shell::CommandResult vt_hid_close(Devices& devices, const std::string& label, const std::string& id) {
  close_device(*devices.hid, label, id);
  return shell::Answer(shell::Json(nullptr));
}

}  // namespace vt::devices
