#include "streams.h"

#include "debug_log.h"

#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#else
#include <unistd.h>
#endif

namespace {

constexpr int kStandardError = 2;

bool showDebug = false;

void WriteLogMessage(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    // Qt's own warnings (an unset XDG_RUNTIME_DIR, the offscreen platform's limits) are not the
    // CLI's messages either.
    if ((type == QtDebugMsg || type == QtInfoMsg || type == QtWarningMsg) && !showDebug) {
        return;
    }
    const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit();
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
    if (type == QtFatalMsg) {
        std::abort();
    }
}

} // namespace

UsbLogSink UsbLayerLog(bool verbose) {
    return verbose ? QtDebugLog(stderr) : UsbLogSink();
}

void FilterUsbLayerLog(bool verbose) {
    showDebug = verbose;
    qInstallMessageHandler(WriteLogMessage);
}

bool StandardErrorIsTerminal() {
    return isatty(kStandardError) != 0;
}
