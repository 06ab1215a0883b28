// The libusb backend's overlapped transfers on a fake libusb (fake_libusb.h): the order in which
// they end, their events, their deadlines, aborts and the draining of what is left.
#include "backend.h"
#include "fake_libusb.h"
#include "queued_transfers.h"

#include <chrono>
#include <deque>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

// The dispatcher is linked for the last error; no backend is ever asked for here.
std::unique_ptr<UsbBackend> CreateNativeBackend() {
    return nullptr;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr UCHAR kOut = 0x01;
constexpr UCHAR kIn = 0x81;

class QueuedTransfersTest : public ::testing::Test {
  protected:
    void SetUp() override { FakeLibusb::Reset(); }
    void TearDown() override {
        for (OVERLAPPED &overlapped : overlapped_) {
            PlatformEvents::Close(overlapped.hEvent);
        }
        EXPECT_EQ(fake().freedInFlight, 0);
    }

    static FakeLibusb &fake() { return FakeLibusb::Instance(); }

    OVERLAPPED &Overlapped(size_t index) {
        while (overlapped_.size() <= index) {
            overlapped_.emplace_back();
            overlapped_.back().hEvent = PlatformEvents::Create(true, true);
        }
        return overlapped_[index];
    }

    BOOL Submit(QueuedTransfers &transfers, UCHAR pipe, size_t index, ULONG timeoutMs = 1000) {
        return transfers.Submit(nullptr, pipe, false, buffer_, sizeof buffer_, timeoutMs,
                                &Overlapped(index));
    }

    struct Outcome {
        BOOL result;
        DWORD error;
        DWORD bytes;
    };
    static Outcome Result(QueuedTransfers &transfers, OVERLAPPED &overlapped, BOOL wait) {
        DWORD bytes = 12345;
        Platform::SetLastError(ERROR_SUCCESS);
        const BOOL result = transfers.Result(&overlapped, &bytes, wait);
        return {result, result ? ERROR_SUCCESS : Platform::GetLastError(), bytes};
    }

    UCHAR buffer_[512] = {};

  private:
    std::deque<OVERLAPPED> overlapped_;
};

TEST_F(QueuedTransfersTest, TransfersEndInAnyOrderAndEachFindsItsOwnEnd) {
    QueuedTransfers transfers(nullptr);
    ASSERT_FALSE(Submit(transfers, kOut, 0));
    EXPECT_EQ(Platform::GetLastError(), ERROR_IO_PENDING);
    ASSERT_FALSE(Submit(transfers, kIn, 1));
    ASSERT_FALSE(Submit(transfers, kIn, 2));
    // Queued: pending, events reset, and libusb holds no time-out of its own.
    for (size_t index : {0, 1, 2}) {
        EXPECT_EQ(Overlapped(index).Internal, STATUS_PENDING);
        EXPECT_EQ(PlatformEvents::Wait(Overlapped(index).hEvent, 0), DWORD(WAIT_TIMEOUT));
    }
    ASSERT_EQ(fake().inFlight.size(), 3u);
    for (libusb_transfer *transfer : fake().inFlight) {
        EXPECT_EQ(transfer->timeout, 0u);
    }
    libusb_transfer *write = fake().inFlight[0];
    libusb_transfer *firstRead = fake().inFlight[1];
    libusb_transfer *secondRead = fake().inFlight[2];
    EXPECT_EQ(write->endpoint, kOut);
    EXPECT_EQ(firstRead->endpoint, kIn);

    EXPECT_EQ(Result(transfers, Overlapped(1), FALSE).error, DWORD(ERROR_IO_INCOMPLETE));
    fake().End(secondRead, LIBUSB_TRANSFER_COMPLETED, 300);
    fake().End(firstRead, LIBUSB_TRANSFER_STALL, 20);
    fake().End(write, LIBUSB_TRANSFER_COMPLETED, 64);
    const Outcome first = Result(transfers, Overlapped(1), TRUE);
    EXPECT_FALSE(first.result);
    EXPECT_EQ(first.error, DWORD(ERROR_GEN_FAILURE));
    EXPECT_EQ(first.bytes, 20u);
    // All three ended in the one round of event handling, with their events set.
    for (size_t index : {0, 1, 2}) {
        EXPECT_EQ(PlatformEvents::Wait(Overlapped(index).hEvent, 0), DWORD(WAIT_OBJECT_0));
    }
    const Outcome second = Result(transfers, Overlapped(2), TRUE);
    EXPECT_TRUE(second.result);
    EXPECT_EQ(second.bytes, 300u);
    EXPECT_EQ(Result(transfers, Overlapped(0), FALSE).bytes, 64u);
    EXPECT_EQ(fake().eventHandlings, 2);

    // The records are used again, so a queue allocates only while it first fills.
    for (int round = 0; round < 10; ++round) {
        ASSERT_FALSE(Submit(transfers, kOut, 0));
        ASSERT_FALSE(Submit(transfers, kIn, 1));
        for (libusb_transfer *transfer : std::vector<libusb_transfer *>(fake().inFlight)) {
            fake().End(transfer, LIBUSB_TRANSFER_COMPLETED, 64);
        }
        EXPECT_TRUE(Result(transfers, Overlapped(1), TRUE).result);
    }
    EXPECT_EQ(fake().allocations, 3);
}

TEST_F(QueuedTransfersTest, AnOverlappedThatNoTransferHasIsRefusedUnlessItHasEnded) {
    QueuedTransfers transfers(nullptr);
    ASSERT_FALSE(Submit(transfers, kIn, 0));
    OVERLAPPED stranger{};
    stranger.Internal = STATUS_PENDING;
    EXPECT_EQ(Result(transfers, stranger, TRUE).error, DWORD(ERROR_INVALID_PARAMETER));
    // One that has ended reads as it ended, whoever ended it.
    stranger.Internal = ERROR_SEM_TIMEOUT;
    stranger.InternalHigh = 7;
    const Outcome ended = Result(transfers, stranger, TRUE);
    EXPECT_EQ(ended.error, DWORD(ERROR_SEM_TIMEOUT));
    EXPECT_EQ(ended.bytes, 7u);
    EXPECT_EQ(fake().eventHandlings, 0);
}

TEST_F(QueuedTransfersTest, ARefusedSubmissionSaysWhyAndLeavesNothingInFlight) {
    QueuedTransfers transfers(nullptr);
    fake().failNextSubmit = LIBUSB_ERROR_NO_DEVICE;
    EXPECT_FALSE(Submit(transfers, kIn, 0));
    EXPECT_EQ(Platform::GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Overlapped(0).Internal, ULONG_PTR(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(Result(transfers, Overlapped(0), TRUE).error, DWORD(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_FALSE(transfers.HasEvent(Overlapped(0).hEvent));
    // Its record serves the next submission.
    ASSERT_FALSE(Submit(transfers, kIn, 0));
    EXPECT_EQ(Platform::GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(fake().allocations, 1);
    fake().End(fake().inFlight[0], LIBUSB_TRANSFER_COMPLETED, 512);
    EXPECT_TRUE(Result(transfers, Overlapped(0), TRUE).result);
}

TEST_F(QueuedTransfersTest, ATransferPastItsTimeOutIsCancelledAndTimesOut) {
    QueuedTransfers transfers(nullptr);
    ASSERT_FALSE(Submit(transfers, kIn, 0, 40));
    ASSERT_FALSE(Submit(transfers, kIn, 1, 0)); // no time-out: waits for ever
    const Clock::time_point start = Clock::now();
    const Outcome outcome = Result(transfers, Overlapped(0), TRUE);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(outcome.error, DWORD(ERROR_SEM_TIMEOUT));
    EXPECT_EQ(outcome.bytes, 0u);
    EXPECT_GE(waited, std::chrono::milliseconds(40));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
    EXPECT_EQ(fake().cancellations, 1);
    // The rounds of event handling end at the deadline, not a full round later.
    EXPECT_LE(fake().eventHandlings, 4);
    ASSERT_EQ(fake().inFlight.size(), 1u);

    // Without a time-out, a transfer outlives the rounds; an abort ends it.
    EXPECT_EQ(Result(transfers, Overlapped(1), FALSE).error, DWORD(ERROR_IO_INCOMPLETE));
    transfers.Abort(kIn);
    EXPECT_EQ(Result(transfers, Overlapped(1), FALSE).error, DWORD(ERROR_OPERATION_ABORTED));
}

TEST_F(QueuedTransfersTest, ATransferThatEndsAsItsDeadlinePassesKeepsItsOwnEnd) {
    QueuedTransfers transfers(nullptr);
    ASSERT_FALSE(Submit(transfers, kIn, 0, 20));
    // It ended in time, but nobody has handled the events since.
    fake().End(fake().inFlight[0], LIBUSB_TRANSFER_COMPLETED, 256);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const Outcome outcome = Result(transfers, Overlapped(0), TRUE);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.bytes, 256u);
}

TEST_F(QueuedTransfersTest, AnAbortEndsThePipesTransfersOnly) {
    QueuedTransfers transfers(nullptr);
    ASSERT_FALSE(Submit(transfers, kOut, 0));
    ASSERT_FALSE(Submit(transfers, kIn, 1));
    ASSERT_FALSE(Submit(transfers, kIn, 2));
    libusb_transfer *read = fake().inFlight[1];
    // One of the reads had ended by itself before the abort: it keeps its end.
    fake().End(read, LIBUSB_TRANSFER_COMPLETED, 128);
    transfers.Abort(kIn);
    const Outcome ended = Result(transfers, Overlapped(1), FALSE);
    EXPECT_TRUE(ended.result);
    EXPECT_EQ(ended.bytes, 128u);
    EXPECT_EQ(Result(transfers, Overlapped(2), FALSE).error, DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(Result(transfers, Overlapped(0), FALSE).error, DWORD(ERROR_IO_INCOMPLETE));
    EXPECT_TRUE(transfers.HasEvent(Overlapped(0).hEvent));
    EXPECT_FALSE(transfers.HasEvent(Overlapped(2).hEvent));
}

TEST_F(QueuedTransfersTest, WaitingOnAnEventHandlesEventsUntilItsTransferEndsOrTheBound) {
    QueuedTransfers transfers(nullptr);
    ASSERT_FALSE(Submit(transfers, kIn, 0));
    const Clock::time_point start = Clock::now();
    transfers.WaitForEvent(Overlapped(0).hEvent, 30);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_TRUE(transfers.HasEvent(Overlapped(0).hEvent));
    EXPECT_EQ(PlatformEvents::Wait(Overlapped(0).hEvent, 0), DWORD(WAIT_TIMEOUT));

    fake().End(fake().inFlight[0], LIBUSB_TRANSFER_COMPLETED, 512);
    transfers.WaitForEvent(Overlapped(0).hEvent, INFINITE);
    EXPECT_FALSE(transfers.HasEvent(Overlapped(0).hEvent));
    EXPECT_EQ(PlatformEvents::Wait(Overlapped(0).hEvent, 0), DWORD(WAIT_OBJECT_0));
}

TEST_F(QueuedTransfersTest, WhatIsLeftInFlightIsCancelledAndDrainedBeforeTheyGo) {
    {
        QueuedTransfers transfers(nullptr);
        ASSERT_FALSE(Submit(transfers, kOut, 0));
        ASSERT_FALSE(Submit(transfers, kIn, 1));
    }
    EXPECT_EQ(fake().cancellations, 2);
    EXPECT_TRUE(fake().inFlight.empty());
    EXPECT_EQ(fake().allocated, 0);
    EXPECT_EQ(Overlapped(0).Internal, ULONG_PTR(ERROR_OPERATION_ABORTED));
}

} // namespace
