// The process's exit status, which scripts and CI test.
#pragma once

namespace ExitStatus {

constexpr int kComplete = 0;
constexpr int kTransferFailed = 1;
constexpr int kNoDevice = 2;
// As sysexits.h's EX_USAGE.
constexpr int kUsage = 64;

} // namespace ExitStatus
