#include "wide_string.h"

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
