#include "wide_string.h"

#include <cstdint>

size_t WideLength(const WCHAR *text) {
    size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

void CopyWideStringBounded(WCHAR *destination, size_t bound, const WCHAR *source) {
    constexpr size_t kLargestBound = 0x7FFFFFFF;
    if (bound == 0 || bound > kLargestBound) {
        return;
    }
    for (size_t index = 0; index < bound; ++index) {
        destination[index] = source[index];
        if (source[index] == 0) {
            return;
        }
    }
    destination[bound - 1] = 0;
}

WideString WideFromAscii(const std::string &text) {
    WideString wide;
    wide.reserve(text.size());
    for (unsigned char c : text) {
        wide.push_back(WCHAR(c));
    }
    return wide;
}

std::string AsciiFromWide(const WCHAR *text) {
    std::string ascii;
    for (; *text != 0; ++text) {
        ascii.push_back(*text < 0x80 ? char(*text) : '?');
    }
    return ascii;
}

namespace {

void AppendUtf8(std::string *text, uint32_t codePoint) {
    if (codePoint < 0x80) {
        text->push_back(char(codePoint));
    } else if (codePoint < 0x800) {
        text->push_back(char(0xC0 | codePoint >> 6));
        text->push_back(char(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        text->push_back(char(0xE0 | codePoint >> 12));
        text->push_back(char(0x80 | (codePoint >> 6 & 0x3F)));
        text->push_back(char(0x80 | (codePoint & 0x3F)));
    } else {
        text->push_back(char(0xF0 | codePoint >> 18));
        text->push_back(char(0x80 | (codePoint >> 12 & 0x3F)));
        text->push_back(char(0x80 | (codePoint >> 6 & 0x3F)));
        text->push_back(char(0x80 | (codePoint & 0x3F)));
    }
}

bool IsHighSurrogate(uint32_t unit) {
    return unit >= 0xD800 && unit < 0xDC00;
}

bool IsLowSurrogate(uint32_t unit) {
    return unit >= 0xDC00 && unit < 0xE000;
}

} // namespace

std::string Utf8FromWide(const WCHAR *text) {
    constexpr uint32_t kReplacement = 0xFFFD;
    std::string utf8;
    for (; *text != 0; ++text) {
        const uint32_t unit = uint16_t(*text);
        if (IsHighSurrogate(unit) && IsLowSurrogate(uint16_t(text[1]))) {
            AppendUtf8(&utf8, 0x10000 + ((unit - 0xD800) << 10) + (uint16_t(text[1]) - 0xDC00));
            ++text;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            AppendUtf8(&utf8, kReplacement);
        } else {
            AppendUtf8(&utf8, unit);
        }
    }
    return utf8;
}

namespace {
WCHAR LowerAscii(WCHAR c) {
    return (c >= 'A' && c <= 'Z') ? WCHAR(c - 'A' + 'a') : c;
}
} // namespace

bool EqualIgnoringAsciiCase(const WCHAR *a, const WCHAR *b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        if (LowerAscii(*a) != LowerAscii(*b)) {
            return false;
        }
    }
    return *a == *b;
}
