#include "format.h"

#include <QLocale>
#include <cmath>

void WriteUtf8(std::FILE *out, const QString &text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), out);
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
