#include "queued_transfers.h"

#include <algorithm>
#include <chrono>

namespace {

// One round of event handling: long enough not to spin, short enough to see a bound pass.
constexpr int kEventRoundMs = 100;

} // namespace

QueuedTransfers::~QueuedTransfers() {
    Abort(std::nullopt);
}

BOOL QueuedTransfers::Submit(libusb_device_handle *handle, UCHAR pipeId, bool interruptPipe,
                             PUCHAR buffer, ULONG length, ULONG timeoutMs,
                             LPOVERLAPPED overlapped) {
    if (spare_.empty()) {
        libusb_transfer *transfer = libusb_alloc_transfer(0);
        if (transfer == nullptr) {
            Platform::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        records_.push_back(std::make_unique<Record>(
            Record{this, std::unique_ptr<libusb_transfer, TransferFreer>(transfer), nullptr, 0}));
        spare_.push_back(records_.back().get());
    }
    Record *record = spare_.back();
    libusb_transfer *transfer = record->transfer.get();
    // libusb splits long transfers itself; a time-out of 0 waits for ever, as on Windows.
    if (interruptPipe) {
        libusb_fill_interrupt_transfer(transfer, handle, pipeId, buffer, int(length), Completed,
                                       record, timeoutMs);
    } else {
        libusb_fill_bulk_transfer(transfer, handle, pipeId, buffer, int(length), Completed, record,
                                  timeoutMs);
    }
    overlapped->Internal = STATUS_PENDING;
    overlapped->InternalHigh = 0;
    if (overlapped->hEvent != nullptr) {
        Platform::ResetEvent(overlapped->hEvent);
    }
    const int submitted = libusb_submit_transfer(transfer);
    if (submitted != LIBUSB_SUCCESS) {
        overlapped->Internal = LibusbSupport::WindowsErrorFromLibusb(submitted);
        LibusbSession::SetLibusbError(submitted);
        return FALSE;
    }
    spare_.pop_back();
    record->overlapped = overlapped;
    record->pipeId = pipeId;
    Platform::SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

void LIBUSB_CALL QueuedTransfers::Completed(libusb_transfer *transfer) {
    Record *record = static_cast<Record *>(transfer->user_data);
    LPOVERLAPPED overlapped = record->overlapped;
    const LibusbSupport::TransferOutcome outcome = LibusbSupport::TransferOutcomeFromLibusb(
        LibusbSupport::LibusbErrorOfTransferStatus(transfer->status), transfer->actual_length);
    overlapped->InternalHigh = outcome.transferred;
    overlapped->Internal = outcome.error;
    record->overlapped = nullptr;
    QueuedTransfers *owner = record->owner;
    owner->spare_.push_back(record);
    if (overlapped->hEvent != nullptr) {
        Platform::SetEvent(overlapped->hEvent);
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
    const auto aborted = [&pipeId](const Record &record) {
        return record.overlapped != nullptr && (!pipeId || record.pipeId == *pipeId);
    };
    for (const std::unique_ptr<Record> &record : records_) {
        if (aborted(*record)) {
            // LIBUSB_ERROR_NOT_FOUND: it has ended already and its callback is on its way.
            libusb_cancel_transfer(record->transfer.get());
        }
    }
    while (std::any_of(
        records_.begin(), records_.end(),
        [&aborted](const std::unique_ptr<Record> &record) { return aborted(*record); })) {
        HandleEvents(kEventRoundMs);
    }
}

bool QueuedTransfers::HasEvent(HANDLE event) const {
    return std::any_of(records_.begin(), records_.end(), [event](const std::unique_ptr<Record> &r) {
        return r->overlapped != nullptr && r->overlapped->hEvent == event;
    });
}

void QueuedTransfers::WaitForEvent(HANDLE event, DWORD milliseconds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    while (HasEvent(event)) {
        int round = kEventRoundMs;
        if (milliseconds != INFINITE) {
            const auto passed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            if (passed.count() >= milliseconds) {
                return;
            }
            round = int(std::min<long long>(round, milliseconds - passed.count()));
        }
        HandleEvents(round);
    }
}

QueuedTransfers::Record *QueuedTransfers::FindInFlight(const OVERLAPPED *overlapped) {
    for (const std::unique_ptr<Record> &record : records_) {
        if (record->overlapped == overlapped) {
            return record.get();
        }
    }
    return nullptr;
}

void QueuedTransfers::HandleEvents(int milliseconds) {
    timeval bound{milliseconds / 1000, (milliseconds % 1000) * 1000};
    libusb_handle_events_timeout_completed(session_.get(), &bound, nullptr);
}
