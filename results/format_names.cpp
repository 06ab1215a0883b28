// The names of speeds, pipes, operations and errors: apart from format.cpp, whose number and text
// helpers need nothing of the layers below (the saved-file fuzz target links them alone).
#include "format.h"
#include "link_speed.h"

QString SpeedText(UCHAR speed) {
    const char *name = LinkSpeedName(speed);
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
