// The window without a screen, on Qt's offscreen platform.
#pragma once

#include <QByteArray>
#include <QtGlobal>

// Call before the application object is made. On Windows the offscreen platform reads the font
// files of one folder, by default Qt's own lib/fonts, which a static Qt lacks; the system's
// fonts serve.
inline void UseOffscreenPlatform() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
#ifdef _WIN32
    if (!qEnvironmentVariableIsSet("QT_QPA_FONTDIR")) {
        qputenv("QT_QPA_FONTDIR", qgetenv("SystemRoot") + "\\Fonts");
    }
#endif
}
