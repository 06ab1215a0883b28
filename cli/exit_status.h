// The process's exit status, which scripts and CI test.
#pragma once

namespace ExitStatus {

constexpr int kComplete = 0;
constexpr int kTransferFailed = 1;
constexpr int kNoDevice = 2;
// A size's median rate fell below --min-ratio times the baseline's, or none could be compared.
constexpr int kBelowBaseline = 3;
// As sysexits.h's EX_USAGE.
constexpr int kUsage = 64;
// As sysexits.h's EX_IOERR: the results did not reach standard output (a full disk, for
// instance), whatever the runs gave, or a file of --summary or --plot could not be written.
constexpr int kOutputFailed = 74;

} // namespace ExitStatus
