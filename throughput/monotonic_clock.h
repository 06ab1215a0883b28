#pragma once

#include <chrono>

// The run's time base; tests replace it to pin the elapsed time.
class MonotonicClock {
  public:
    virtual ~MonotonicClock() = default;
    virtual std::chrono::nanoseconds Now() const = 0;
};

class SteadyClock final : public MonotonicClock {
  public:
    std::chrono::nanoseconds Now() const override {
        return std::chrono::steady_clock::now().time_since_epoch();
    }
};
