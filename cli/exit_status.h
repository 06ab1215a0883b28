// The process's exit status, which scripts and CI test.
#pragma once

namespace ExitStatus {

constexpr int kComplete = 0;
constexpr int kTransferFailed = 1;
// --battery: a case that ran failed or hung (cases that could not run do not count).
constexpr int kBatteryFailed = 1;
constexpr int kNoDevice = 2;
// A size's median rate fell below --min-ratio times the baseline's, or none could be compared.
constexpr int kBelowBaseline = 3;
// As sysexits.h's EX_USAGE.
constexpr int kUsage = 64;
// As sysexits.h's EX_DATAERR: the saved results of --plot --from hold no completed run, so there
// is nothing to draw (a measurement with none has already failed with 1 or 2, which stands).
constexpr int kNothingToDraw = 65;
// As sysexits.h's EX_IOERR: the results did not reach standard output (a full disk, for
// instance), whatever the runs gave, or a file of --summary or --plot could not be written.
constexpr int kOutputFailed = 74;
// As a shell reports a process that a signal ended (128 + its number), for a measurement that
// SIGINT or SIGTERM stopped and that wrote what it had measured.
constexpr int kInterrupted = 130;
constexpr int kTerminated = 143;

} // namespace ExitStatus
