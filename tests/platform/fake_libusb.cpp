#include "fake_libusb.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

bool IsEnding(const FakeLibusb &fake, const libusb_transfer *transfer) {
    return std::any_of(fake.endings.begin(), fake.endings.end(),
                       [transfer](const FakeLibusb::Ending &e) { return e.transfer == transfer; });
}

} // namespace

FakeLibusb &FakeLibusb::Instance() {
    static FakeLibusb instance;
    return instance;
}

void FakeLibusb::Reset() {
    Instance() = FakeLibusb();
}

void FakeLibusb::End(libusb_transfer *transfer, libusb_transfer_status status, int actualLength) {
    endings.push_back(Ending{transfer, status, actualLength});
}

bool FakeLibusb::IsInFlight(const libusb_transfer *transfer) const {
    return std::find(inFlight.begin(), inFlight.end(), transfer) != inFlight.end();
}

extern "C" {

libusb_transfer *LIBUSB_CALL libusb_alloc_transfer(int isoPackets) {
    FakeLibusb &fake = FakeLibusb::Instance();
    ++fake.allocated;
    ++fake.allocations;
    return static_cast<libusb_transfer *>(std::calloc(
        1, sizeof(libusb_transfer) + size_t(isoPackets) * sizeof(libusb_iso_packet_descriptor)));
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer *transfer) {
    if (transfer == nullptr) {
        return;
    }
    FakeLibusb &fake = FakeLibusb::Instance();
    --fake.allocated;
    if (fake.IsInFlight(transfer)) {
        ++fake.freedInFlight;
    }
    std::free(transfer);
}

int LIBUSB_CALL libusb_submit_transfer(libusb_transfer *transfer) {
    FakeLibusb &fake = FakeLibusb::Instance();
    if (fake.failNextSubmit != 0) {
        const int error = fake.failNextSubmit;
        fake.failNextSubmit = 0;
        return error;
    }
    if (fake.IsInFlight(transfer)) {
        return LIBUSB_ERROR_BUSY;
    }
    ++fake.submissions;
    fake.inFlight.push_back(transfer);
    if (fake.answerAtOnce) {
        fake.End(transfer, LIBUSB_TRANSFER_COMPLETED, transfer->length);
    }
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer *transfer) {
    FakeLibusb &fake = FakeLibusb::Instance();
    if (!fake.IsInFlight(transfer) || IsEnding(fake, transfer)) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    ++fake.cancellations;
    fake.End(transfer, LIBUSB_TRANSFER_CANCELLED, 0);
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *, struct timeval *tv,
                                                       int *completed) {
    FakeLibusb &fake = FakeLibusb::Instance();
    ++fake.eventHandlings;
    fake.lastBoundUs = tv->tv_sec * 1000000L + tv->tv_usec;
    if (completed != nullptr && *completed) {
        return 0;
    }
    if (fake.endings.empty()) {
        std::this_thread::sleep_for(std::chrono::microseconds(fake.lastBoundUs));
        return 0;
    }
    // Those that end while the callbacks run wait for the next event handling, as the ones that
    // the kernel has not given back yet do in libusb.
    std::deque<FakeLibusb::Ending> ready;
    ready.swap(fake.endings);
    for (const FakeLibusb::Ending &ending : ready) {
        fake.inFlight.erase(std::find(fake.inFlight.begin(), fake.inFlight.end(), ending.transfer));
        ending.transfer->status = ending.status;
        ending.transfer->actual_length = ending.actualLength;
        ending.transfer->callback(ending.transfer);
    }
    return 0;
}

} // extern "C"
