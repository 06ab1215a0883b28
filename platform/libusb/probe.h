// The probe of a scan: whether a device's Microsoft OS descriptors place it in an interface class.
#pragma once

#include <libusb.h>
#include <string_view>

namespace LibusbProbe {

enum class ProbeResult { InClass, NotInClass, NoAccess };

// Blocks for a few control requests of at most kDescriptorTimeoutMs each. Opens the device
// without claiming anything, reads its Microsoft OS descriptors and tells whether they name
// `guidText`.
ProbeResult ProbeInterfaceClass(libusb_device *device, const libusb_device_descriptor &descriptor,
                                std::string_view guidText);

} // namespace LibusbProbe
