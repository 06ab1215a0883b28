// The bring-up battery: a fixed list of named device checks, each ending with a verdict that a
// script can read. Plain C++ over the USB layer and the throughput run; the front end formats
// the outcomes. Blocks for the whole battery on the caller's thread (the CLI's one thread).
#pragma once

#include "capabilities.h"
#include "device_state.h"
#include "log_sink.h"
#include "monotonic_clock.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

enum class Verdict { Pass, Fail, NotRun, Hung };

// "pass", "fail", "not-run", "hung".
const char *VerdictName(Verdict verdict);

struct CaseOutcome {
    std::string name;
    Verdict verdict = Verdict::Pass;
    std::string seen;     // fail and hung: what happened
    std::string expected; // fail: what chapter 9 or the protocol asks for
    std::string reason;   // not-run: why the case could not run on this device
    // What a case measured or found on its way, one line each (the rates of queue-depth).
    std::vector<std::string> notes;
    double seconds = 0;
};

struct BatteryCaseInfo {
    const char *name;
    const char *summary; // one line, for --list-cases
};

// Every case, in the order a full battery runs them.
const std::vector<BatteryCaseInfo> &BatteryCases();

struct BatteryPlan {
    std::vector<std::string> cases; // names from BatteryCases(), run in that order; empty: all
    ProtocolCapabilities capabilities;
    // Opens the device into the battery's state when it is closed (first, and after a case that
    // did not pass, whose device is released so that the open drains what it still owed).
    // Returns whether the device is open.
    std::function<bool()> open;
    // A case that runs longer is hung; each transfer of it is bounded by its pipe's time-out.
    std::chrono::milliseconds caseBudget{20000};
};

// What the device in `state` speaks: INFO, the one request beyond chapter 9 and the classic
// commands that a classic device gets (and stalls), answers it; a gadget-zero device is asked
// nothing. Blocks for one control transfer.
ProtocolCapabilities DiscoverCapabilities(const UsbDeviceState &state, bool gadgetZero);

// Runs the plan's cases one after another on the device in `state`; `each` sees each outcome as
// soon as it is known. A case that did not pass has both pipes aborted and reset and the device
// released before the next case, which reopens it. Cases after a failed open are not-run.
std::vector<CaseOutcome> RunBattery(UsbDeviceState &state, const BatteryPlan &plan,
                                    const MonotonicClock &clock, const UsbLogSink &log,
                                    const std::function<void(const CaseOutcome &)> &each);

// Whether every case that ran passed (not-run cases did not run).
bool BatteryPassed(const std::vector<CaseOutcome> &outcomes);
