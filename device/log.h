// Messages on standard error, each prefixed with the program's name.
#pragma once

#include <stdarg.h>

// Writes the prefix, the message, then `ending`. Does not block beyond stderr.
void report(const char *ending, const char *format, va_list args);

void log_message(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Logs and exits with EXIT_FAILURE.
_Noreturn void die(const char *format, ...) __attribute__((format(printf, 1, 2)));
