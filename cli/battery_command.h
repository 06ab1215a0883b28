// brenvik-cli --battery and --list-cases.
#pragma once

#include "options.h"

#include <QString>
#include <QStringList>
#include <cstdio>

// One line per case: its name and what it checks.
void WriteBatteryCaseList(std::FILE *out);

// --battery-cases A,B (repeatable): the names, each a case of the list; false with a message
// that names the unknown one and the known ones.
bool ReadBatteryCaseNames(const QStringList &values, QStringList *cases, QString *error);

// Opens the device, runs the battery and writes its outcomes in the chosen format (text as each
// case ends), and the JUnit file when one is asked for. Returns the exit status: 0 when every
// case that ran passed, 1 when one failed or hung, 2 when the device could not be opened, 74
// when the results or the JUnit file could not be written.
int RunBatteryCommand(const CliOptions &options, const QString &toolVersion, std::FILE *results);
