// How far the current run is, shown on a terminal. The run's loop only stores a count, inside
// its timed span; a thread of its own formats and prints it.
#pragma once

#include "exchange_recorder.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class ProgressDisplay {
  public:
    explicit ProgressDisplay(std::FILE *terminal);
    ~ProgressDisplay();
    ProgressDisplay(const ProgressDisplay &) = delete;
    ProgressDisplay &operator=(const ProgressDisplay &) = delete;

    void Begin(const QString &label, uint32_t total);
    // A timed run: the time left and the rates of the buckets closed so far.
    void BeginTimed(const QString &label, std::chrono::nanoseconds duration);
    // Clears the line, so that what follows on the terminal starts on a clean one.
    void End();
    // For RunSettings::progress: one relaxed store.
    std::function<void(uint32_t)> Counter();
    // For ExchangeRecorder::bucketClosed: a few relaxed stores.
    std::function<void(const TimelineBucket &)> BucketSink();

  private:
    void Start(const QString &label);
    void Show(uint32_t done);
    void ShowTimed();
    void Loop();

    std::FILE *terminal_;
    std::string label_;
    uint32_t total_ = 0;
    std::atomic<uint32_t> done_{0};
    // Of a timed run; 0 for a duration when it counts exchanges.
    std::chrono::nanoseconds duration_{0};
    std::chrono::steady_clock::time_point started_;
    std::atomic<uint32_t> buckets_{0};
    std::atomic<double> currentRate_{0};
    std::atomic<double> lowestRate_{0};
    std::atomic<double> highestRate_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    size_t shownLength_ = 0;
    std::thread thread_;
};
