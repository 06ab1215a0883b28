// The version 2 vendor requests (device_protocol.h) as the simulated device answers them. Told
// the time through its caller, never blocks, no threads: as control.h.
#pragma once

#include "control.h"

namespace Simulated {

// The answer to a vendor request `setup` with its data stage `data`: a device of
// Protocol::Classic stalls every one, one of Protocol::Zero all but SourceSink's 0x5b and 0x5c;
// Protocol::Brenvik stalls a request to another interface than 0, a direction or length that is
// not the request's, or a record this version cannot read.
ControlEnd AnswerVendorRequest(Device &device, const WINUSB_SETUP_PACKET &setup, PUCHAR data);

} // namespace Simulated
