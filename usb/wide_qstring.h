#pragma once

#include "wide_string.h"

#include <QString>

inline QString QStringFromWide(const WCHAR *text) {
    return QString::fromUtf16(reinterpret_cast<const ushort *>(text), int(WideLength(text)));
}
