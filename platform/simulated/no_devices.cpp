// Native backend for platforms without USB support in this build: no device is ever present.
#include "device_model.h"

std::unique_ptr<UsbBackend> CreateNativeBackend() {
    SimulatedDeviceSettings noDevices;
    noDevices.deviceCount = 0;
    return CreateSimulatedBackend(noDevices);
}
