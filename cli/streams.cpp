#include "streams.h"

#include "format.h"

#include <QString>
#include <QtGlobal>
#include <cctype>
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

bool showQtLog = false;

void WriteLogMessage(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if ((type == QtDebugMsg || type == QtInfoMsg || type == QtWarningMsg) && !showQtLog) {
        return;
    }
    WriteUtf8(stderr, qFormatLogMessage(type, context, message) + '\n');
    if (type == QtFatalMsg) {
        std::abort();
    }
}

// The window's pipe listing has the ids in decimal ("Bulk Pipe ID: 129."), as its users' scripts
// read them; everywhere else the CLI writes them as 0x81.
std::string WithHexPipeId(std::string line) {
    static const std::string label = "Pipe ID: ";
    const size_t digits = line.find(label);
    if (digits == std::string::npos) {
        return line;
    }
    const size_t start = digits + label.size();
    size_t end = start;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) {
        ++end;
    }
    if (end == start || end - start > 3) {
        return line;
    }
    const int id = std::atoi(line.substr(start, end - start).c_str());
    if (id > 0xff) {
        return line;
    }
    return line.replace(start, end - start, PipeIdText(UCHAR(id)).toStdString());
}

void WritePlainLine(LogStyle style, const std::string &text) {
    std::string line = style == LogStyle::Printed ? WithHexPipeId(text) : text;
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    WriteUtf8(stderr, QString::fromStdString(line) + '\n');
}

} // namespace

void FilterQtLog(bool verbose) {
    showQtLog = verbose;
    qInstallMessageHandler(WriteLogMessage);
}

UsbLogSink UsbLayerLog(bool verbose) {
    return verbose ? UsbLogSink(WritePlainLine) : UsbLogSink();
}

bool StandardErrorIsTerminal() {
    return isatty(kStandardError) != 0;
}
