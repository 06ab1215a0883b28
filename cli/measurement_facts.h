// What the CLI knows of its measurement and its device, as the metadata of its results.
#pragma once

#include "device_state.h"
#include "metadata.h"
#include "options.h"
#include "saved_file.h"

#include <QStringList>
#include <string>

// Everything but the device, which is known only once it is open.
ResultMetadata DescribeMeasurement(const CliOptions &options, const QString &toolVersion);

// simulated, or for native the backend this build has: libusb, winusb, or none.
QString BackendName(const CliOptions &options);

// The options and variables that shape the figures, in the order the metadata lists them.
std::vector<std::pair<QString, QJsonValue>> MeasurementSettings(const CliOptions &options);

// The settings of this measurement that a baseline's must match, as a saved result records them;
// speed and VID:PID only when `device` is known.
FigureSettings FigureSettingsOf(const CliOptions &options, const QString &backend,
                                const DeviceFacts &device);

// With --baseline: the lines that refuse the comparison before anything is measured or written
// (the differing settings, then why), or none. `from` is the saved result compared instead of a
// measurement, or null; a measurement's speed and VID:PID wait until its device is open.
QStringList BaselineRefusal(const CliOptions &options, const SavedResult *from,
                            const SavedResult &baseline);

// One warning for each set variable that has the programs' own prefix (BRENVIK_USB_,
// BRENVIK_SIM_) and that nothing reads, such as BRENVIK_SIM_FALUT, naming the known ones.
QStringList UnknownVariableWarnings();

// Reads the speed and the two bulk pipes of the open device in `state`, opened at `path`.
DeviceFacts DescribeOpenDevice(const UsbDeviceState &state, const std::string &path);
