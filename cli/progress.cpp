#include "progress.h"

#include "statistics.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr std::chrono::milliseconds kRefresh(100);

} // namespace

ProgressDisplay::ProgressDisplay(std::FILE *terminal) : terminal_(terminal) {}

ProgressDisplay::~ProgressDisplay() {
    End();
}

void ProgressDisplay::Begin(const QString &label, uint32_t total) {
    End();
    total_ = total;
    duration_ = std::chrono::nanoseconds(0);
    Start(label);
}

void ProgressDisplay::BeginTimed(const QString &label, std::chrono::nanoseconds duration) {
    End();
    duration_ = duration;
    buckets_.store(0, std::memory_order_relaxed);
    Start(label);
}

void ProgressDisplay::Start(const QString &label) {
    label_ = label.toStdString();
    done_.store(0, std::memory_order_relaxed);
    started_ = std::chrono::steady_clock::now();
    stopping_ = false;
    thread_ = std::thread([this] { Loop(); });
}

void ProgressDisplay::End() {
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    std::fprintf(terminal_, "\r%*s\r", int(shownLength_), "");
    std::fflush(terminal_);
    shownLength_ = 0;
}

std::function<void(uint32_t)> ProgressDisplay::Counter() {
    return [this](uint32_t done) { done_.store(done, std::memory_order_relaxed); };
}

std::function<void(const TimelineBucket &)> ProgressDisplay::BucketSink() {
    return [this](const TimelineBucket &bucket) {
        const double rate = BucketMegabytesPerSecond(bucket);
        const bool first = buckets_.load(std::memory_order_relaxed) == 0;
        currentRate_.store(rate, std::memory_order_relaxed);
        if (first || rate < lowestRate_.load(std::memory_order_relaxed)) {
            lowestRate_.store(rate, std::memory_order_relaxed);
        }
        if (first || rate > highestRate_.load(std::memory_order_relaxed)) {
            highestRate_.store(rate, std::memory_order_relaxed);
        }
        buckets_.fetch_add(1, std::memory_order_relaxed);
    };
}

void ProgressDisplay::ShowTimed() {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const double left = std::max(0.0, std::chrono::duration<double>(duration_).count() - elapsed);
    int length = 0;
    if (buckets_.load(std::memory_order_relaxed) == 0) {
        length = std::fprintf(terminal_, "\r%s: %.0f s left", label_.c_str(), left);
    } else {
        length =
            std::fprintf(terminal_, "\r%s: %.0f s left, MB/s now %.3f lowest %.3f highest %.3f",
                         label_.c_str(), left, currentRate_.load(std::memory_order_relaxed),
                         lowestRate_.load(std::memory_order_relaxed),
                         highestRate_.load(std::memory_order_relaxed));
    }
    if (length > 0 && size_t(length) > shownLength_) {
        shownLength_ = size_t(length);
    }
    std::fflush(terminal_);
}

void ProgressDisplay::Show(uint32_t done) {
    const int length = std::fprintf(terminal_, "\r%s: %u/%u exchanges", label_.c_str(),
                                    unsigned(done), unsigned(total_));
    if (length > 0 && size_t(length) > shownLength_) {
        shownLength_ = size_t(length);
    }
    std::fflush(terminal_);
}

void ProgressDisplay::Loop() {
    uint32_t shown = UINT32_MAX;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, kRefresh, [this] { return stopping_; })) {
        if (duration_.count() > 0) {
            ShowTimed();
            continue;
        }
        const uint32_t done = done_.load(std::memory_order_relaxed);
        if (done != shown) {
            Show(done);
            shown = done;
        }
    }
}
