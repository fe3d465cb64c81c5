// The parts of the list of ports on Linux that read the device and sysfs
// trees, with the roots of those trees given (/dev and /sys).
#pragma once

#include <string>
#include <vector>

#include "port/port_list.h"

namespace quendal::linux_devices {

// The USB adapters and modems under `devRoot`: the links of
// serial/by-id, then the ttyUSB and ttyACM devices that no link leads to;
// each with its maker and model from `sysRoot`, whether it may be opened
// and what holds it, and the COMn of `comPorts` (COM1 first) that maps it:
// the one that leads to it, else the first whose device is missing.
std::vector<AdapterInfo> ListAdapters(const std::string& devRoot, const std::string& sysRoot,
                                      const std::vector<PortInfo>& comPorts);

// The maker, the model and the USB ids of the tty device `name` (ttyUSB0),
// from `sysRoot`: "FTDI FT232R USB UART (0403:6001)"; empty when it is no
// USB device.
std::string UsbDescription(const std::string& sysRoot, const std::string& name);

}  // namespace quendal::linux_devices
