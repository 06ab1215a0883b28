#include "debug_log.h"

#include <QDebug>
#include <QString>

UsbLogSink QtDebugLog(std::FILE *printedLines) {
    return [printedLines](LogStyle style, const std::string &text) {
        switch (style) {
        case LogStyle::Formatted:
            qDebug() << QString::fromStdString(text);
            return;
        case LogStyle::Literal:
            qDebug() << text.c_str();
            return;
        case LogStyle::Printed:
            std::fputs(text.c_str(), printedLines);
            return;
        case LogStyle::Note:
            return;
        }
    };
}
