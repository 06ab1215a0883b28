// Where the USB layer's log goes (and the run's, which shares it): a sink the caller hands in, as
// it hands in the view. The layer never writes to a stream itself.
#pragma once

#include "windows_api.h"

#include <functional>
#include <string>

// How a front end shows a log text; the window's way is named for each.
enum class LogStyle {
    // A message made from a format and values ("Device path: ...", "WinUsb_ResetPipe Error 31");
    // the window writes it as qDebug() << QString(...) does: quoted, control characters escaped.
    Formatted,
    // A fixed text or a bare number ("找到设备", "获取WinUsb句柄错误", the reply size); the window
    // writes it as qDebug() << "..." does: as it is.
    Literal,
    // A whole printed line with its line break (the pipe listing, "Error getting device speed:
    // 31.\n"); the window prints it on standard output.
    Printed,
    // A line that the window's log never had ("Pipe 0x81 reset (WinUsb_ResetPipe)."): the window
    // drops it, so that its log stays as users' scripts know it.
    Note,
};

// Each text is UTF-8. An empty sink drops everything.
using UsbLogSink = std::function<void(LogStyle style, const std::string &text)>;

inline void Log(const UsbLogSink &log, LogStyle style, const std::string &text) {
    if (log) {
        log(style, text);
    }
}

// "<before><error><after>", formatted. The caller reads the code before anything else runs: on
// Windows a sink (Qt's logging, the C runtime) may reset the last error.
inline void LogError(const UsbLogSink &log, const char *before, DWORD error,
                     const char *after = "") {
    Log(log, LogStyle::Formatted, before + std::to_string(error) + after);
}
