// The --fault values that brenvik-refdev takes and refuses.
#include "fault.h"

#include <stdio.h>

int main(void) {
    static const struct {
        const char *text;
        bool taken;
        struct fault fault;
    } cases[] = {
        {"none", true, {FAULT_NONE, 0, 0}},
        {"short:5", true, {FAULT_SHORT, 5, 0}},
        {"corrupt:0", true, {FAULT_CORRUPT, 0, 0}},
        {"stall:3", true, {FAULT_STALL, 3, 0}},
        {"silent:1000000000", true, {FAULT_SILENT, 1000000000, 0}},
        {"late:5:500", true, {FAULT_LATE, 5, 500}},
        {"late:0:3600000", true, {FAULT_LATE, 0, 3600000}},
        {"late:0:0", true, {FAULT_LATE, 0, 0}},
        {"sink-bad:5", true, {FAULT_SINK_BAD, 5, 0}},
        {"silent:1000000001", false, {FAULT_NONE, 0, 0}},
        {"late:5", false, {FAULT_NONE, 0, 0}},
        {"late:5:", false, {FAULT_NONE, 0, 0}},
        {"late::500", false, {FAULT_NONE, 0, 0}},
        {"late:5:3600001", false, {FAULT_NONE, 0, 0}},
        {"late:5:500:1", false, {FAULT_NONE, 0, 0}},
        {"short:5:500", false, {FAULT_NONE, 0, 0}},
        {"short:", false, {FAULT_NONE, 0, 0}},
        {"short:+5", false, {FAULT_NONE, 0, 0}},
        {"short: 5", false, {FAULT_NONE, 0, 0}},
        {"short:5x", false, {FAULT_NONE, 0, 0}},
        {"unplug:5", false, {FAULT_NONE, 0, 0}},
        {"Short:5", false, {FAULT_NONE, 0, 0}},
        {"", false, {FAULT_NONE, 0, 0}},
    };
    int passed = 0;
    int failed = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // A refused value leaves what was there.
        struct fault fault = {FAULT_NONE, 0, 0};
        bool taken = parse_fault(cases[i].text, &fault);
        if (taken == cases[i].taken && fault.kind == cases[i].fault.kind &&
            fault.after == cases[i].fault.after && fault.delay_ms == cases[i].fault.delay_ms) {
            ++passed;
        } else {
            ++failed;
            printf("FAIL '%s': %s, kind %d after %ld delay %ld\n", cases[i].text,
                   taken ? "taken" : "refused", fault.kind, fault.after, fault.delay_ms);
        }
    }
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
