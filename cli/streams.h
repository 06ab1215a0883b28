// Which stream carries what: results on standard output, everything else on standard error.
#pragma once

#include "log_sink.h"

// The USB layer's and the runs' log: with `verbose` on standard error, as the window writes it
// (its debug lines through Qt's debug log and so through FilterUsbLayerLog's handler, its printed
// lines as they are); without, nowhere.
UsbLogSink UsbLayerLog(bool verbose);

// Qt's debug log (the USB layer's lines with `verbose`, and Qt's own warnings) reaches standard
// error only with `verbose`; critical and fatal messages always do. The window keeps Qt's own
// handler.
void FilterUsbLayerLog(bool verbose);

bool StandardErrorIsTerminal();
