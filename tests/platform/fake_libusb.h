// A stand-in for the asynchronous libusb calls that the libusb backend's queued transfers make
// (allocating, submitting and cancelling a transfer, handling events), linked instead of libusb by
// the programs that test or measure them without a device. As in libusb, a transfer's callback
// runs only inside libusb_handle_events_timeout_completed, on the caller's thread, in the order in
// which the transfers ended; a cancellation ends the transfer at the next event handling.
//
// A transfer ends when the test ends it (End), or, with `answerAtOnce`, at the first event
// handling after its submission with all its bytes moved. Event handling with nothing to deliver
// sleeps for its whole time-out, as libusb's poll would.
#pragma once

#include <cstddef>
#include <deque>
#include <libusb.h>
#include <vector>

struct FakeLibusb {
    // Transfers submitted and not yet delivered, oldest first.
    std::vector<libusb_transfer *> inFlight;
    bool answerAtOnce = false;
    // The next submission fails with this libusb error (0: it succeeds).
    int failNextSubmit = 0;

    int allocated = 0; // transfers not yet freed
    int allocations = 0;
    int submissions = 0;
    int cancellations = 0;  // that found the transfer in flight
    int eventHandlings = 0; // calls of libusb_handle_events_timeout_completed
    long lastBoundUs = -1;  // the time-out that the last of them was given
    int freedInFlight = 0;  // transfers freed before their callback: must stay 0

    // Ends `transfer` at the next event handling.
    void End(libusb_transfer *transfer, libusb_transfer_status status, int actualLength);
    bool IsInFlight(const libusb_transfer *transfer) const;

    // The one that the calls reach; a fresh one for each test.
    static FakeLibusb &Instance();
    static void Reset();

    struct Ending {
        libusb_transfer *transfer;
        libusb_transfer_status status;
        int actualLength;
    };
    std::deque<Ending> endings;
};
