#include "process_cpu_time.h"

#include <sys/resource.h>

namespace {

std::chrono::nanoseconds FromTimeval(const timeval &time) {
    return std::chrono::seconds(time.tv_sec) + std::chrono::microseconds(time.tv_usec);
}

} // namespace

ProcessCpuTime ReadProcessCpuTime() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return {};
    }
    return {FromTimeval(usage.ru_utime), FromTimeval(usage.ru_stime)};
}
