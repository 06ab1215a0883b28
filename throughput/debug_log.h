// The window's outlet for the USB layer's and the run's log (brenvik-cli --verbose has its own,
// plain lines: cli/streams.h).
#pragma once

#include "log_sink.h"

#include <cstdio>

// Formatted texts go to Qt's debug log as qDebug() << QString(...) writes them (quoted, control
// characters escaped), literal ones as qDebug() << "..." writes them (as they are), and printed
// lines to `printedLines` (the window: standard output); notes nowhere.
UsbLogSink QtDebugLog(std::FILE *printedLines);
