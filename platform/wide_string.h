// UTF-16 helpers that work whatever the width of wchar_t.
#pragma once

#include "windows_api.h"

#include <string>

using WideString = std::basic_string<WCHAR>;

size_t WideLength(const WCHAR *text);

// Copies at most `bound` units including the terminator; when the bound is reached first the last
// unit written becomes a terminator. Nothing is copied for a bound of 0 or above 0x7FFFFFFF.
void CopyWideStringBounded(WCHAR *destination, size_t bound, const WCHAR *source);

// Device paths are ASCII; other bytes are widened one by one and never match a real path.
WideString WideFromAscii(const std::string &text);
std::string AsciiFromWide(const WCHAR *text);

// UTF-8 of UTF-16 text, for logs and views; an unpaired surrogate becomes U+FFFD.
std::string Utf8FromWide(const WCHAR *text);

// Windows compares device paths without regard to case.
bool EqualIgnoringAsciiCase(const WCHAR *a, const WCHAR *b);
