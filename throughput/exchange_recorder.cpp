#include "exchange_recorder.h"

ExchangeRecorder::ExchangeRecorder(std::chrono::nanoseconds bucketLength, size_t mostBuckets)
    : bucketLength_(bucketLength), mostBuckets_(mostBuckets) {
    if (mostBuckets_ != 0) {
        timeline_.reserve(mostBuckets_);
    }
}

void ExchangeRecorder::Begin(std::chrono::nanoseconds start) {
    if (begun_) {
        return;
    }
    begun_ = true;
    start_ = start;
    end_ = start;
    previousReply_ = start;
    bucketOpened_ = latencies_;
    current_ = TimelineBucket();
    bucketEnd_ =
        bucketLength_.count() == 0 ? std::chrono::nanoseconds::max() : start + bucketLength_;
    if (mostBuckets_ == 1) {
        bucketEnd_ = std::chrono::nanoseconds::max();
    }
}

void ExchangeRecorder::CloseBucket(std::chrono::nanoseconds end) {
    current_.length = end - start_ - current_.start;
    if (current_.exchanges != 0) {
        current_.latencyP50Ns = latencies_.PercentileSinceNanoseconds(bucketOpened_, 50);
        current_.latencyP99Ns = latencies_.PercentileSinceNanoseconds(bucketOpened_, 99);
        bucketOpened_ = latencies_;
    }
    timeline_.push_back(current_);
    if (bucketClosed) {
        bucketClosed(current_);
    }
    current_ = TimelineBucket();
    current_.start = end - start_;
}

void ExchangeRecorder::CloseBucketsBefore(std::chrono::nanoseconds time) {
    while (time >= bucketEnd_) {
        CloseBucket(bucketEnd_);
        // The last bucket allowed stays open to the end.
        bucketEnd_ = mostBuckets_ != 0 && timeline_.size() + 1 >= mostBuckets_
                         ? std::chrono::nanoseconds::max()
                         : bucketEnd_ + bucketLength_;
    }
}

void ExchangeRecorder::Failure(std::chrono::nanoseconds when) {
    if (when >= bucketEnd_) {
        CloseBucketsBefore(when);
    }
    ++current_.failures;
}

void ExchangeRecorder::End(std::chrono::nanoseconds end) {
    end_ = end;
    if (end - previousReply_ > longestQuiet_.length) {
        longestQuiet_ = {previousReply_ - start_, end - previousReply_};
    }
}

void ExchangeRecorder::CloseTimeline() {
    if (bucketLength_.count() == 0) {
        return;
    }
    if (end_ >= bucketEnd_) {
        CloseBucketsBefore(end_);
    }
    if (end_ - start_ > current_.start || current_.exchanges != 0 || current_.failures != 0) {
        CloseBucket(end_);
    }
    // Closed once.
    bucketEnd_ = std::chrono::nanoseconds::max();
    current_ = TimelineBucket();
    current_.start = end_ - start_;
}
