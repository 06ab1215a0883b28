#include "format.h"

#include <QLocale>
#include <algorithm>
#include <cmath>

#ifdef _WIN32
#include <io.h>

namespace {

// One write must fit in the console's shared heap of 64 KB.
constexpr int kConsoleChunk = 8192;

// A console shows bytes in its output code page, whatever the C runtime makes of them (wine's
// turns UTF-8 into one character a byte), so text goes to it as UTF-16. Returns how much of
// `text` the console took: nothing when `out` is no console (files and pipes get the bytes).
int WrittenToConsole(std::FILE *out, const QString &text) {
    const intptr_t osHandle = _get_osfhandle(_fileno(out));
    const HANDLE handle = reinterpret_cast<HANDLE>(osHandle);
    DWORD mode = 0;
    if (osHandle == -1 || !GetConsoleMode(handle, &mode)) {
        return 0;
    }
    // What the C runtime holds must come first.
    std::fflush(out);
    const auto *units = reinterpret_cast<const wchar_t *>(text.utf16());
    int done = 0;
    while (done < text.size()) {
        int chunk = std::min(kConsoleChunk, text.size() - done);
        if (done + chunk < text.size() && text.at(done + chunk - 1).isHighSurrogate()) {
            --chunk;
        }
        DWORD written = 0;
        if (!WriteConsoleW(handle, units + done, DWORD(chunk), &written, nullptr) || written == 0) {
            break;
        }
        done += int(written);
    }
    return done;
}

} // namespace
#endif

void WriteUtf8(std::FILE *out, const QString &text) {
    int done = 0;
#ifdef _WIN32
    done = WrittenToConsole(out, text);
#endif
    // What a console refused goes the C runtime's way, which records the failure for ferror.
    if (done < text.size()) {
        const QByteArray bytes = text.mid(done).toUtf8();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), out);
    }
    std::fflush(out);
}

QString CsvField(const QString &text) {
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) &&
        !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r'))) {
        return text;
    }
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return '"' + quoted + '"';
}

QString FormatFixed(double value, int decimals) {
    return QString::number(value, 'f', decimals);
}

QString FormatExact(double value) {
    return QString::number(value, 'f', QLocale::FloatingPointShortest);
}

double RoundedTo(double value, int decimals) {
    if (!std::isfinite(value)) {
        return value;
    }
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}
