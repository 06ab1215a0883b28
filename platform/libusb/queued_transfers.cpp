#include "queued_transfers.h"

#include "backend.h"

#include <algorithm>
#include <chrono>
#include <time.h>

namespace {

using std::chrono::nanoseconds;

// One round of event handling: long enough not to spin, short enough to see a bound pass.
constexpr int kEventRoundMs = 100;

// The clock of the deadlines. Linux's coarse clock is read from the vDSO's data alone, without
// touching the clock source, and advances once a scheduler tick.
nanoseconds CoarseNow() {
#ifdef CLOCK_MONOTONIC_COARSE
    timespec now{0, 0};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::chrono::seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
#else
    return std::chrono::steady_clock::now().time_since_epoch();
#endif
}

// The same clock read to the nanosecond, for when a deadline is less than a tick away.
nanoseconds PreciseNow() {
#ifdef CLOCK_MONOTONIC_COARSE
    timespec now{0, 0};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
#else
    return std::chrono::steady_clock::now().time_since_epoch();
#endif
}

// How far CoarseNow may lag behind the time.
nanoseconds CoarseResolution() {
#ifdef CLOCK_MONOTONIC_COARSE
    static const nanoseconds resolution = [] {
        timespec tick{0, 0};
        clock_getres(CLOCK_MONOTONIC_COARSE, &tick);
        return std::chrono::seconds(tick.tv_sec) + nanoseconds(tick.tv_nsec);
    }();
    return resolution;
#else
    return nanoseconds(0);
#endif
}

} // namespace

QueuedTransfers::~QueuedTransfers() {
    Abort(std::nullopt);
}

BOOL QueuedTransfers::Submit(libusb_device_handle *handle, UCHAR pipeId, bool interruptPipe,
                             PUCHAR buffer, ULONG length, ULONG timeoutMs,
                             LPOVERLAPPED overlapped) {
    if (spare_ == nullptr) {
        libusb_transfer *transfer = libusb_alloc_transfer(0);
        if (transfer == nullptr) {
            Platform::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        records_.push_back(std::make_unique<Record>(
            Record{this, std::unique_ptr<libusb_transfer, TransferFreer>(transfer)}));
        spare_ = records_.back().get();
    }
    Record *record = spare_;
    libusb_transfer *transfer = record->transfer.get();
    // libusb splits long transfers itself. The deadline is kept here, so libusb has none.
    if (interruptPipe) {
        libusb_fill_interrupt_transfer(transfer, handle, pipeId, buffer, int(length), Completed,
                                       record, 0);
    } else {
        libusb_fill_bulk_transfer(transfer, handle, pipeId, buffer, int(length), Completed, record,
                                  0);
    }
    overlapped->Internal = STATUS_PENDING;
    overlapped->InternalHigh = 0;
    if (overlapped->hEvent != nullptr) {
        PlatformEvents::Reset(overlapped->hEvent);
    }
    const int submitted = libusb_submit_transfer(transfer);
    if (submitted != LIBUSB_SUCCESS) {
        const DWORD error = LibusbSupport::WindowsErrorFromLibusb(submitted);
        overlapped->Internal = error;
        Platform::SetLastError(error);
        return FALSE;
    }
    spare_ = record->next;
    record->overlapped = overlapped;
    record->pipeId = pipeId;
    record->timedOut = false;
    // A time-out of 0 waits for ever, as on Windows. The start is read on the precise clock: the
    // coarse one can lag more than a tick on a loaded machine, and a transfer is never cancelled
    // before its time-out has passed. The queued runs set no pipe time-out, so their transfers
    // read no clock here.
    record->deadline =
        timeoutMs == 0 ? nanoseconds(0) : PreciseNow() + std::chrono::milliseconds(timeoutMs);
    if (record->deadline.count() != 0 &&
        (earliestDeadline_.count() == 0 || record->deadline < earliestDeadline_)) {
        earliestDeadline_ = record->deadline;
    }
    Append(record);
    Platform::SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

void LIBUSB_CALL QueuedTransfers::Completed(libusb_transfer *transfer) {
    Record *record = static_cast<Record *>(transfer->user_data);
    LPOVERLAPPED overlapped = record->overlapped;
    // A transfer that ended by itself before its cancellation took effect keeps its own end.
    const int status = transfer->status == LIBUSB_TRANSFER_CANCELLED && record->timedOut
                           ? LIBUSB_TRANSFER_TIMED_OUT
                           : transfer->status;
    const LibusbSupport::TransferOutcome outcome = LibusbSupport::TransferOutcomeFromLibusb(
        LibusbSupport::LibusbErrorOfTransferStatus(status), transfer->actual_length);
    overlapped->InternalHigh = outcome.transferred;
    overlapped->Internal = outcome.error;
    QueuedTransfers *owner = record->owner;
    owner->Unlink(record);
    record->overlapped = nullptr;
    record->next = owner->spare_;
    owner->spare_ = record;
    if (overlapped->hEvent != nullptr) {
        PlatformEvents::Set(overlapped->hEvent);
    }
}

BOOL QueuedTransfers::Result(LPOVERLAPPED overlapped, LPDWORD lengthTransferred, BOOL wait) {
    if (overlapped->Internal == STATUS_PENDING) {
        if (FindInFlight(overlapped) == nullptr) {
            Platform::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (!wait) {
            HandleEvents(0);
        }
        while (wait && overlapped->Internal == STATUS_PENDING) {
            HandleEvents(kEventRoundMs);
        }
        if (overlapped->Internal == STATUS_PENDING) {
            Platform::SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
    }
    *lengthTransferred = DWORD(overlapped->InternalHigh);
    if (overlapped->Internal != ERROR_SUCCESS) {
        Platform::SetLastError(DWORD(overlapped->Internal));
        return FALSE;
    }
    return TRUE;
}

void QueuedTransfers::Abort(std::optional<UCHAR> pipeId) {
    for (Record *record = oldest_; record != nullptr; record = record->next) {
        if (!pipeId || record->pipeId == *pipeId) {
            record->deadline = nanoseconds(0); // aborted, whenever the cancellation ends it
            // LIBUSB_ERROR_NOT_FOUND: it has ended already and its callback is on its way.
            libusb_cancel_transfer(record->transfer.get());
        }
    }
    while (AnyInFlight(pipeId)) {
        HandleEvents(kEventRoundMs);
    }
}

bool QueuedTransfers::HasEvent(HANDLE event) const {
    for (const Record *record = oldest_; record != nullptr; record = record->next) {
        if (record->overlapped->hEvent == event) {
            return true;
        }
    }
    return false;
}

void QueuedTransfers::WaitForEvent(HANDLE event, DWORD milliseconds) {
    if (milliseconds == 0) {
        return;
    }
    // On the deadlines' clock, with its lag added: a queued run waits for a transfer on almost
    // every exchange, and the precise clock costs a system call where it cannot be read from
    // user space.
    const nanoseconds end =
        milliseconds == INFINITE
            ? nanoseconds(0)
            : CoarseNow() + std::chrono::milliseconds(milliseconds) + CoarseResolution();
    while (HasEvent(event)) {
        int round = kEventRoundMs;
        if (end.count() != 0) {
            const nanoseconds left = end - CoarseNow();
            if (left <= nanoseconds(0)) {
                return;
            }
            round = int(std::min<long long>(
                round, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
        HandleEvents(round);
    }
}

QueuedTransfers::Record *QueuedTransfers::FindInFlight(const OVERLAPPED *overlapped) const {
    for (Record *record = oldest_; record != nullptr; record = record->next) {
        if (record->overlapped == overlapped) {
            return record;
        }
    }
    return nullptr;
}

bool QueuedTransfers::AnyInFlight(std::optional<UCHAR> pipeId) const {
    for (const Record *record = oldest_; record != nullptr; record = record->next) {
        if (!pipeId || record->pipeId == *pipeId) {
            return true;
        }
    }
    return false;
}

void QueuedTransfers::Append(Record *record) {
    record->previous = newest_;
    record->next = nullptr;
    (newest_ != nullptr ? newest_->next : oldest_) = record;
    newest_ = record;
}

void QueuedTransfers::Unlink(Record *record) {
    (record->previous != nullptr ? record->previous->next : oldest_) = record->next;
    (record->next != nullptr ? record->next->previous : newest_) = record->previous;
    record->previous = nullptr;
    record->next = nullptr;
    if (oldest_ == nullptr) {
        earliestDeadline_ = nanoseconds(0);
    }
}

nanoseconds QueuedTransfers::CancelOverdue(nanoseconds now) {
    nanoseconds earliest{0};
    for (Record *record = oldest_; record != nullptr; record = record->next) {
        if (record->deadline.count() == 0 || record->timedOut) {
            continue;
        }
        if (record->deadline <= now) {
            record->timedOut = true;
            // LIBUSB_ERROR_NOT_FOUND: it has ended already and keeps its own end.
            libusb_cancel_transfer(record->transfer.get());
        } else if (earliest.count() == 0 || record->deadline < earliest) {
            earliest = record->deadline;
        }
    }
    return earliest;
}

void QueuedTransfers::HandleEvents(int milliseconds) {
    if (earliestDeadline_.count() != 0) {
        nanoseconds now = CoarseNow();
        if (now + CoarseResolution() >= earliestDeadline_) {
            now = PreciseNow();
        }
        if (now >= earliestDeadline_) {
            earliestDeadline_ = CancelOverdue(now);
        }
        if (earliestDeadline_.count() != 0) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(earliestDeadline_ - now).count();
            milliseconds = int(std::min<long long>(milliseconds, std::max<long long>(left, 0)));
        }
    }
    timeval bound{milliseconds / 1000, (milliseconds % 1000) * 1000};
    libusb_handle_events_timeout_completed(session_.get(), &bound, nullptr);
}
