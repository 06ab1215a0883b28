// Peak resident memory of brenvik-cli for a short and a very long run on the simulated device
// answering at once (BRENVIK_SIM_TIMING=none), each in a process of its own: what a run keeps
// of its exchanges must not grow with their number. Prints both and their ratio (at most 1.2);
// the long run takes about a minute.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Peak RSS in KiB, as Linux reports ru_maxrss; -1 when the run did not complete.
long PeakKibibytes(const char *exchanges) {
    // Else the child's stdout would write out the parent's buffer as well.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        setenv("BRENVIK_USB_BACKEND", "simulated", 1);
        setenv("BRENVIK_SIM_TIMING", "none", 1);
        unsetenv("BRENVIK_SIM_FAULT");
        if (std::freopen("/dev/null", "w", stdout) == nullptr) {
            _exit(127);
        }
        execl(BRENVIK_CLI_PATH, BRENVIK_CLI_PATH, "--exchanges", exchanges, "--format", "json",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    return usage.ru_maxrss;
}

} // namespace

int main() {
    const char *counts[] = {"100000", "100000000"};
    long peaks[2] = {};
    std::printf("%-12s %14s\n", "exchanges", "peak RSS KiB");
    for (int index = 0; index < 2; ++index) {
        peaks[index] = PeakKibibytes(counts[index]);
        if (peaks[index] <= 0) {
            std::fprintf(stderr, "brenvik-cli --exchanges %s did not complete\n", counts[index]);
            return 1;
        }
        std::printf("%-12s %14ld\n", counts[index], peaks[index]);
    }
    std::printf("ratio %.3f (limit 1.200)\n", double(peaks[1]) / double(peaks[0]));
    return 0;
}
