#include "bus_clock.h"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#elif defined(__linux__)
#include <cerrno>
#include <ctime>
#else
#include <thread>
#endif

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

#ifdef _WIN32
// Windows 10 1803 on; older mingw-w64 headers lack the name.
constexpr DWORD kHighResolutionTimer = 0x00000002;

// One timer per thread, made at its first wait and closed when the thread ends.
class WaitableTimer {
  public:
    WaitableTimer() {
        handle_ = CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
        if (handle_ == nullptr) {
            // Older systems: an ordinary timer, as fine as the system's timer resolution.
            handle_ = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
        }
    }
    ~WaitableTimer() {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
        }
    }
    WaitableTimer(const WaitableTimer &) = delete;
    WaitableTimer &operator=(const WaitableTimer &) = delete;

    // Blocks for about `duration`. Returns false without waiting when there is no timer.
    bool Sleep(nanoseconds duration) {
        if (handle_ == nullptr) {
            return false;
        }
        LARGE_INTEGER due;
        due.QuadPart = -std::max<long long>(1, duration.count() / 100); // relative, 100 ns units
        if (!SetWaitableTimer(handle_, &due, 0, nullptr, nullptr, FALSE)) {
            return false;
        }
        return WaitForSingleObject(handle_, INFINITE) == WAIT_OBJECT_0;
    }

  private:
    HANDLE handle_ = nullptr;
};

// Where a timer fires late by up to a period, the spin covers a period at first.
constexpr nanoseconds kInitialMargin = std::chrono::milliseconds(1);
constexpr nanoseconds kLongestMargin = std::chrono::milliseconds(4);

bool SleepUntil(Clock::time_point wake) {
    thread_local WaitableTimer timer;
    return timer.Sleep(wake - Clock::now());
}
#else
// Linux hrtimers wake tens of microseconds late (timer slack and scheduling).
constexpr nanoseconds kInitialMargin = microseconds(100);
constexpr nanoseconds kLongestMargin = std::chrono::milliseconds(1);

bool SleepUntil(Clock::time_point wake) {
#ifdef __linux__
    // steady_clock is CLOCK_MONOTONIC, so the deadline needs no conversion.
    const auto since = wake.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec at{};
    at.tv_sec = time_t(seconds.count());
    at.tv_nsec = long(std::chrono::duration_cast<nanoseconds>(since - seconds).count());
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
#else
    std::this_thread::sleep_until(wake);
#endif
    return true;
}
#endif

// What lately the sleeps of this thread overshot by, with headroom; it rises at once after a late
// wake-up and sinks slowly, so that one quiet stretch does not make the next waits late.
thread_local nanoseconds spinMargin = kInitialMargin;

void LearnOvershoot(nanoseconds overshoot) {
    const nanoseconds wanted =
        std::clamp(overshoot + overshoot / 4 + microseconds(10), nanoseconds(0), kLongestMargin);
    if (wanted > spinMargin) {
        spinMargin = wanted;
    } else {
        spinMargin -= (spinMargin - wanted) / 16;
    }
}

// Tells the processor that this is a wait loop, which saves power and the other hyperthread's time.
inline void SpinHint() {
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
    _mm_pause();
#endif
}

} // namespace

void WaitUntil(Clock::time_point deadline) {
    const auto wake = deadline - spinMargin;
    if (Clock::now() < wake && SleepUntil(wake)) {
        LearnOvershoot(std::max(nanoseconds(0), Clock::now() - wake));
    }
    while (Clock::now() < deadline) {
        SpinHint();
    }
}
