#include "format.h"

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

double RoundedTo(double value, int decimals) {
    if (!std::isfinite(value)) {
        return value;
    }
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

QString SpeedText(UCHAR speed) {
    const char *name = SpeedName(speed);
    return name ? QString(name) : QString::number(speed);
}

QString PipeIdText(UCHAR pipeId) {
    return QString("0x%1").arg(pipeId, 2, 16, QLatin1Char('0'));
}

QString OperationText(TransferStep step) {
    return step == TransferStep::CommandWrite ? "command-write" : "reply-read";
}

bool FailedAtAnOperation(const RunResult &result) {
    return result.failed && result.failure.kind != FailureKind::Interrupted;
}

bool FailedWithPlatformError(const RunResult &result) {
    return result.failed && IsTransferFailure(result.failure.kind);
}

QString ErrorNameText(DWORD error) {
    const char *name = ErrorName(error);
    return name ? QString(name) : QString();
}
