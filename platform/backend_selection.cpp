#include "backend.h"
#include "device_model.h"

#include <cstdlib>
#include <cstring>

namespace Platform {

bool SelectBackend(const char *backendName, std::string *error) {
    const char *name = backendName ? backendName : std::getenv("BRENVIK_USB_BACKEND");
    // An empty variable is how shells and CI systems unset one they cannot remove.
    if (name == nullptr || (backendName == nullptr && *name == '\0') ||
        std::strcmp(name, "native") == 0) {
        InstallBackend(CreateNativeBackend());
        return true;
    }
    if (std::strcmp(name, "simulated") == 0) {
        SimulatedDeviceSettings settings;
        if (!ReadSimulatedDeviceSettings(&settings, error)) {
            return false;
        }
        InstallBackend(CreateSimulatedBackend(settings));
        return true;
    }
    *error = std::string(backendName ? "--backend" : "BRENVIK_USB_BACKEND") + ": unknown value \"" +
             name + "\"; accepted values: native, simulated";
    return false;
}

} // namespace Platform
