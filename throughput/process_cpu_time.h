// The CPU time this process has used so far, in user and in system (kernel) mode. Blocks for a
// system call only; any thread. Off Windows getrusage(RUSAGE_SELF), on Windows GetProcessTimes:
// each counts every thread of the process.
#pragma once

#include <chrono>

struct ProcessCpuTime {
    std::chrono::nanoseconds user{0};
    std::chrono::nanoseconds system{0};
};

// Zero for both when the system does not tell.
ProcessCpuTime ReadProcessCpuTime();
