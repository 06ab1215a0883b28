#include "streams.h"

#include "format.h"

#include <QString>
#include <QtGlobal>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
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
    const QByteArray line = qFormatLogMessage(type, context, message).toUtf8();
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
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
    std::fprintf(stderr, "%s\n", line.c_str());
}

#ifdef _WIN32
bool IsConsole(DWORD standardHandle) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(standardHandle), &mode) != 0;
}

// The code page belongs to the console, which the shell keeps using after this process.
UINT codePageToRestore = 0;

void RestoreCodePage() {
    if (codePageToRestore != 0) {
        SetConsoleOutputCP(codePageToRestore);
    }
}

// Ctrl+C, Ctrl+Break and a closed window end the process without exit(), so without the atexit
// handler; returning FALSE leaves the event to the next handler, in the end the default one.
BOOL WINAPI RestoreCodePageOnConsoleEvent(DWORD) {
    RestoreCodePage();
    return FALSE;
}

// Redirected streams get the UTF-8 bytes as they are; a console would show them in its own code
// page (the USB layer's Chinese lines as "??WinUsb????" on most).
void UseUtf8OnConsole() {
    if (!IsConsole(STD_OUTPUT_HANDLE) && !IsConsole(STD_ERROR_HANDLE)) {
        return;
    }
    const UINT current = GetConsoleOutputCP();
    if (current == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8)) {
        return;
    }
    codePageToRestore = current;
    std::atexit(RestoreCodePage);
    SetConsoleCtrlHandler(RestoreCodePageOnConsoleEvent, TRUE);
}
#else
// Elsewhere the terminal's encoding is the locale's, UTF-8 on any current system.
void UseUtf8OnConsole() {}
#endif

} // namespace

void SetUpStandardStreams(bool verbose) {
    UseUtf8OnConsole();
    showQtLog = verbose;
    qInstallMessageHandler(WriteLogMessage);
}

UsbLogSink UsbLayerLog(bool verbose) {
    return verbose ? UsbLogSink(WritePlainLine) : UsbLogSink();
}

bool StandardErrorIsTerminal() {
    return isatty(kStandardError) != 0;
}
