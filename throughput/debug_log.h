// The window's outlet for the USB layer's and the run's log, which the CLI's --verbose shares.
#pragma once

#include "log_sink.h"

#include <cstdio>

// Formatted texts go to Qt's debug log as qDebug() << QString(...) writes them (quoted, control
// characters escaped), literal ones as qDebug() << "..." writes them (as they are), and printed
// lines to `printedLines` (the window: standard output).
UsbLogSink QtDebugLog(std::FILE *printedLines);
