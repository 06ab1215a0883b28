// The devices of the class, each opened as a run would open it.
#pragma once

#include "device_state.h"

#include <QString>
#include <cstdint>
#include <vector>

struct ListedDevice {
    uint32_t index = 0; // what --device INDEX selects
    QString path;
    bool opened = false; // when false, speed and pipes are unknown
    UCHAR speed = 0;
    PipeId pipes = {0, 0};
};

// Reads the paths, then opens each device by index to read its speed and bulk pipes, and
// releases it again. Returns false when the device list could not be made.
bool ListDevices(std::vector<ListedDevice> *devices);
