#include "log.h"

#include <stdio.h>
#include <stdlib.h>

void report(const char *ending, const char *format, va_list args) {
    fputs("brenvik-refdev: ", stderr);
    vfprintf(stderr, format, args);
    fputs(ending, stderr);
}

void log_message(const char *format, ...) {
    va_list args;
    va_start(args, format);
    report("\n", format, args);
    va_end(args);
}

_Noreturn void die(const char *format, ...) {
    va_list args;
    va_start(args, format);
    report("\n", format, args);
    va_end(args);
    exit(EXIT_FAILURE);
}
