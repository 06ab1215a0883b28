// The battery's outcomes as text, JSON and JUnit XML, each with the metadata every result has.
#pragma once

#include "battery.h"
#include "metadata.h"

#include <QJsonObject>
#include <QString>
#include <vector>

// "NAME: VERDICT (S s)", then what was seen and expected, the reason or the notes on indented
// lines.
QString BatteryCaseText(const CaseOutcome &outcome);
// The closing line: the verdicts counted, and the time of them all.
QString BatterySummaryText(const std::vector<CaseOutcome> &outcomes);

// The metadata's fields and "battery": {"passed", "cases": [{"name", "verdict", "seconds",
// "seen", "expected", "reason", "notes"}]}, null where a field does not apply.
QJsonObject BatteryJson(const ResultMetadata &metadata, const std::vector<CaseOutcome> &outcomes);

// One testsuite with the metadata as properties and a testcase per case: a failed case holds a
// <failure>, a hung one an <error>, a not-run one <skipped>.
QByteArray BatteryJunit(const ResultMetadata &metadata, const std::vector<CaseOutcome> &outcomes);
