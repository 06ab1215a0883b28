// --device all: the same measurement on every device of the class at once. Each device is
// measured by a brenvik-cli of its own (--device INDEX, the other options as given), started and
// waited for by a thread per device, so that the devices share nothing but the bus and each
// process's CPU time is its device's. Then every device's result, in the chosen format, and their
// total per size and repeat: the devices' rates added up, as they ran at the same time.
#pragma once

#include "writer.h"

#include <QStringList>
#include <cstdio>

// `arguments` as the command line gave them, the program first. Returns the exit status: the
// first of interrupted, terminated, a failed run, no device that a device's process had, else 0.
// With `hintAtAccessRights`, no device found also names the udev rule.
int MeasureAllDevices(const QStringList &arguments, OutputFormat format, std::FILE *results,
                      bool hintAtAccessRights);
