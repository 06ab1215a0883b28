// Which stream carries what: results on standard output, everything else on standard error. Both
// carry UTF-8, whether they go to a file, a pipe or a console.
#pragma once

#include "log_sink.h"

// Once, before anything is written. Qt's own log (an unset XDG_RUNTIME_DIR, the offscreen
// platform's limits) reaches standard error only with `verbose`, critical and fatal messages
// always. On Windows a console shows the bytes it is given in its output code page, which is
// set to UTF-8 while the CLI runs.
void SetUpStandardStreams(bool verbose);

// The USB layer's and the runs' log: with `verbose`, one plain line on standard error for each
// text (without the window's quoting, pipe ids in hex as --list shows them); without, nowhere.
UsbLogSink UsbLayerLog(bool verbose);

bool StandardErrorIsTerminal();
