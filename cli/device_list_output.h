// --list: the devices found, in the chosen format.
#pragma once

#include "device_list.h"
#include "writer.h"

#include <cstdio>
#include <vector>

void WriteDeviceList(OutputFormat format, std::FILE *out, const std::vector<ListedDevice> &devices);
