#include "streams.h"

#include <QString>
#include <QtGlobal>
#include <cstdlib>
#include <fcntl.h>

#ifdef _WIN32
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define fdopen _fdopen
#define isatty _isatty
#define close _close
#define open _open
#else
#include <unistd.h>
#endif

namespace {

constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

#ifdef _WIN32
constexpr char kNullDevice[] = "NUL";
#else
constexpr char kNullDevice[] = "/dev/null";
#endif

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

void FilterUsbLayerLog(bool verbose) {
    showDebug = verbose;
    qInstallMessageHandler(WriteLogMessage);
}

std::FILE *TakeStandardOutputForResults(bool verbose) {
    std::fflush(stdout);
    const int results = dup(kStandardOutput);
    if (results < 0) {
        return stdout;
    }
    std::FILE *stream = fdopen(results, "w");
    if (stream == nullptr) {
        close(results);
        return stdout;
    }
    int target = kStandardError;
    int nullDevice = -1;
    if (!verbose) {
        nullDevice = open(kNullDevice, O_WRONLY);
        target = nullDevice >= 0 ? nullDevice : kStandardError;
    }
    const bool pointed = dup2(target, kStandardOutput) >= 0;
    if (nullDevice >= 0) {
        close(nullDevice);
    }
    if (!pointed) {
        std::fclose(stream);
        return stdout;
    }
    // Line by line, so the layer's lines keep their place among qDebug's unbuffered ones.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    return stream;
}

bool StandardErrorIsTerminal() {
    return isatty(kStandardError) != 0;
}
