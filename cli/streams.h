// Which stream carries what: results on standard output, everything else on standard error.
#pragma once

#include <cstdio>

// The USB layer prints its pipe lines with printf (and its messages with qDebug to standard
// error); mixed into the results they would break a script that reads them. So the real standard
// output is duplicated for the results alone and descriptor 1 is pointed at standard error.
// Call it before anything is printed. Returns the results' stream, or stdout itself when the
// descriptors cannot be duplicated.
std::FILE *TakeStandardOutputForResults();

bool StandardErrorIsTerminal();
