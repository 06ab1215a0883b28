// brenvik-cli --inspect: the link report, and the one line of advice a slow measurement gets.
#pragma once

#include "options.h"
#include "runs.h"

#include <QString>
#include <cstdio>

// Opens the device, reads the link report (battery/link_report.h) and the hubs on the way
// (usb_topology.h), and writes it as text or JSON with the metadata. Returns 0, 2 when the device
// could not be opened.
int RunInspectCommand(const CliOptions &options, const QString &toolVersion, std::FILE *results);

// After a measurement with one transfer in flight whose best complete run stayed under half the
// bulk limit of its speed and packet size: the line that suggests --queue; empty otherwise.
QString QueueAdvice(const Measurement &measurement, uint32_t queueDepth);
