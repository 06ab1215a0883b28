// The smallest Brenvik host: N exchanges of a 64-byte command and one 81920-byte read, through
// libusb's synchronous API. It proves the device and the kernel stack on their own, and it is the
// baseline that the throughput benchmark compares the real host tool with.
#include "loop_common.h"

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static const char PROGRAM[] = "minimal_libusb_loop";

int main(int argc, char **argv) {
    struct loop_options options = loop_parse_options(argc, argv, PROGRAM, 0);
    struct loop_device device;
    int status = loop_open(PROGRAM, &options, &device);
    if (status != 0)
        return status;

    uint8_t command[COMMAND_SIZE] = {0};
    command[1] = (uint8_t)(options.size / REPLY_UNIT);
    static uint8_t reply[READ_SIZE];
    struct reply_check check = {0};
    unsigned long long received = 0;
    unsigned long exchanges = 0;
    int rc = 0;

    struct timespec start;
    struct timespec end;
    struct timespec cpu_start;
    struct timespec cpu_end;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_start);
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (; exchanges < options.count; ++exchanges) {
        int length = 0;
        rc = libusb_bulk_transfer(device.handle, device.out, command, sizeof command, &length,
                                  options.timeout_ms);
        if (rc != 0)
            break;
        rc = libusb_bulk_transfer(device.handle, device.in, reply, sizeof reply, &length,
                                  options.timeout_ms);
        if (rc != 0)
            break;
        received += (unsigned)length;
        if (options.check &&
            !loop_check_reply(PROGRAM, &check, reply, length, options.size, exchanges)) {
            status = EXIT_TRANSFER_FAILED;
            break;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_end);

    status = loop_finish(PROGRAM, &options, exchanges, received, loop_seconds_between(&start, &end),
                         loop_seconds_between(&cpu_start, &cpu_end), rc, status);
    loop_close(&device);
    return status;
}
