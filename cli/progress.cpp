#include "progress.h"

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
    label_ = label.toStdString();
    total_ = total;
    done_.store(0, std::memory_order_relaxed);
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
        const uint32_t done = done_.load(std::memory_order_relaxed);
        if (done != shown) {
            Show(done);
            shown = done;
        }
    }
}
