#include "fault.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

// Digits only, up to `most`; `end` is what must follow them.
static bool parse_number(const char *text, long most, char end, long *value, const char **rest) {
    if (text[0] < '0' || text[0] > '9')
        return false;
    char *stop = NULL;
    errno = 0;
    unsigned long parsed = strtoul(text, &stop, 10);
    if (errno != 0 || *stop != end || parsed > (unsigned long)most)
        return false;
    *value = (long)parsed;
    *rest = stop;
    return true;
}

static const struct {
    const char *prefix;
    enum fault_kind kind;
} KINDS[] = {
    {"short:", FAULT_SHORT},   {"corrupt:", FAULT_CORRUPT}, {"stall:", FAULT_STALL},
    {"silent:", FAULT_SILENT}, {"late:", FAULT_LATE},       {"sink-bad:", FAULT_SINK_BAD},
};

bool parse_fault(const char *text, struct fault *fault) {
    if (strcmp(text, "none") == 0) {
        *fault = (struct fault){FAULT_NONE, 0, 0};
        return true;
    }
    for (size_t i = 0; i < sizeof KINDS / sizeof KINDS[0]; ++i) {
        size_t length = strlen(KINDS[i].prefix);
        if (strncmp(text, KINDS[i].prefix, length) != 0)
            continue;
        struct fault read = {KINDS[i].kind, 0, 0};
        const char *rest = NULL;
        bool late = read.kind == FAULT_LATE;
        if (!parse_number(text + length, FAULT_MAX_AFTER, late ? ':' : '\0', &read.after, &rest))
            return false;
        if (late && !parse_number(rest + 1, FAULT_MAX_DELAY_MS, '\0', &read.delay_ms, &rest))
            return false;
        *fault = read;
        return true;
    }
    return false;
}
