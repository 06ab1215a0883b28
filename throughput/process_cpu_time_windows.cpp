#include "process_cpu_time.h"
#include "windows_api.h"

namespace {

// FILETIME counts 100 ns units.
std::chrono::nanoseconds FromFiletime(const FILETIME &time) {
    const unsigned long long units =
        (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return std::chrono::nanoseconds(units * 100);
}

} // namespace

ProcessCpuTime ReadProcessCpuTime() {
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) {
        return {};
    }
    return {FromFiletime(user), FromFiletime(kernel)};
}
