// How figures and names are written in every result format, so that text, CSV and JSON agree.
#pragma once

#include "throughput_run.h"
#include "windows_api.h"

#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdio>

constexpr int kSecondsDecimals = 9; // the clock counts nanoseconds
constexpr int kRateDecimals = 3;
constexpr int kMicrosecondsDecimals = 3;
// Rates are in MB/s of 1048576 bytes; a power of two, so converting to bytes per second and back
// loses nothing.
constexpr double kBytesPerMegabyte = 1048576;

// Writes UTF-8 and flushes, so that a pipe's reader sees each result when it is ready. On Windows
// a console gets the text through its wide call instead, so that it reads right whatever the
// console's code page: every stream brenvik-cli writes goes through here.
void WriteUtf8(std::FILE *out, const QString &text);
QString FormatFixed(double value, int decimals);
// The shortest decimal text that reads back as the same double, without an exponent.
QString FormatExact(double value);
// A csv cell: quoted, with its quotes doubled, when it holds a comma, a quote or a line break.
QString CsvField(const QString &text);
// The value as FormatFixed shows it, for formats that carry numbers.
double RoundedTo(double value, int decimals);
// The speed name, or the code itself when it has none.
QString SpeedText(UCHAR speed);
QString PipeIdText(UCHAR pipeId);
// "command-write" or "reply-read".
QString OperationText(TransferStep step);
// Whether the run failed at a transfer or a reply's check, whose operation the failure fields
// then show: an interrupted run stopped between exchanges.
bool FailedAtAnOperation(const RunResult &result);
// Whether the run failed at a transfer, whose platform error the failure fields then show.
bool FailedWithPlatformError(const RunResult &result);
// The error's name, or empty when it has none.
QString ErrorNameText(DWORD error);
// A list of names such as Field::kRunColumns.
template <size_t count> QStringList NameList(const char *const (&names)[count]) {
    QStringList list;
    for (const char *name : names) {
        list << QLatin1String(name);
    }
    return list;
}
