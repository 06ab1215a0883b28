// Which stream carries what: results on standard output, everything else on standard error.
#pragma once

#include <cstdio>

// The USB layer prints its pipe lines with printf (and its messages with qDebug to standard
// error); mixed into the results they would break a script that reads them. So the real standard
// output is duplicated for the results alone and descriptor 1 is pointed at standard error with
// `verbose`, else at the null device. Call it before anything is printed. Returns the results'
// stream, or stdout itself when the descriptors cannot be duplicated.
std::FILE *TakeStandardOutputForResults(bool verbose);

// The USB layer's qDebug lines (and Qt's warnings) reach standard error only with `verbose`;
// critical and fatal messages always do. The window keeps Qt's own handler.
void FilterUsbLayerLog(bool verbose);

bool StandardErrorIsTerminal();
