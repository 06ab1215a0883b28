// Which stream carries what: results on standard output, everything else on standard error. Both
// carry UTF-8 (WriteUtf8, which writes a Windows console in its wide call, whatever its code page).
#pragma once

#include "log_sink.h"

// Qt's own log (an unset XDG_RUNTIME_DIR, the offscreen platform's limits) reaches standard error
// only with `verbose`; critical and fatal messages always do. The window keeps Qt's own handler.
void FilterQtLog(bool verbose);

// The USB layer's and the runs' log: with `verbose`, one plain line on standard error for each
// text (without the window's quoting, pipe ids in hex as --list shows them); without, nowhere.
UsbLogSink UsbLayerLog(bool verbose);

bool StandardErrorIsTerminal();
