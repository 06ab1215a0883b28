// The battery's cases, each a function of the case's context that fills in its outcome (a case
// that leaves it alone has passed). Each blocks on its transfers, on the caller's thread.
#pragma once

#include "case_context.h"

using CaseFunction = void (*)(CaseContext &context, CaseOutcome &outcome);

void CheckDescriptors(CaseContext &context, CaseOutcome &outcome);
void CheckControlStatus(CaseContext &context, CaseOutcome &outcome);
void CheckControlLengths(CaseContext &context, CaseOutcome &outcome);
void CheckControlReadBack(CaseContext &context, CaseOutcome &outcome);
void CheckHalt(CaseContext &context, CaseOutcome &outcome);
void CheckToggle(CaseContext &context, CaseOutcome &outcome);
void CheckCancellation(CaseContext &context, CaseOutcome &outcome);
void CheckPacketBoundaries(CaseContext &context, CaseOutcome &outcome);
void CheckOddPacketBoundaries(CaseContext &context, CaseOutcome &outcome);
void CheckQueueDepth(CaseContext &context, CaseOutcome &outcome);

// Marks the outcome failed, unless an earlier check already did: the first failure is the one
// reported.
inline void Fail(CaseOutcome &outcome, const std::string &seen, const std::string &expected) {
    if (outcome.verdict == Verdict::Pass) {
        outcome.verdict = Verdict::Fail;
        outcome.seen = seen;
        outcome.expected = expected;
    }
}

inline void NotRun(CaseOutcome &outcome, const std::string &reason) {
    outcome.verdict = Verdict::NotRun;
    outcome.reason = reason;
}

// "0x81".
std::string EndpointName(UCHAR endpoint);
// "0x0409" for (0x409, 4): `digits` hexadecimal digits at least.
std::string HexText(unsigned value, int digits);
