/*
 * Drops one window's input queues, locking each kind's registry in turn, never both together.
 */
#include "devices/devices.h"

namespace vt::devices {

void close_window_devices(Devices& devices, std::string_view label) {
  drop_window_queues(*devices.hid, label);
  drop_window_queues(*devices.midi, label);
}

}  // namespace vt::devices
