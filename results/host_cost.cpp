#include "host_cost.h"

#include "format.h"
#include "long_run_fields.h"

namespace {

constexpr int kCpuSecondsDecimals = 6; // getrusage counts microseconds

QJsonValue Figure(const std::optional<double> &value, int decimals) {
    return value ? QJsonValue(RoundedTo(*value, decimals)) : QJsonValue();
}

QString Cell(const std::optional<double> &value, int decimals) {
    return value ? FormatFixed(*value, decimals) : QString();
}

} // namespace

HostCost HostCostOf(const RunResult &result) {
    HostCost cost;
    if (!result.cpuMeasured) {
        return cost;
    }
    cost.present = true;
    cost.userSeconds = result.cpuUserSeconds;
    cost.systemSeconds = result.cpuSystemSeconds;
    // The rate's bytes: the completed exchanges', as elapsed time times rate gives them back.
    const double megabytes = result.megabytesPerSecond * result.elapsedSeconds;
    if (megabytes > 0) {
        cost.userSecondsPerMegabyte = cost.userSeconds / megabytes;
        cost.systemSecondsPerMegabyte = cost.systemSeconds / megabytes;
    }
    if (result.exchangesDone > 0) {
        cost.userMicrosecondsPerExchange = cost.userSeconds * 1e6 / result.exchangesDone;
        cost.systemMicrosecondsPerExchange = cost.systemSeconds * 1e6 / result.exchangesDone;
    }
    return cost;
}

void AddHostCostFields(const HostCost &cost, QJsonObject *object) {
    const auto total = [&cost](double value) {
        return cost.present ? QJsonValue(RoundedTo(value, kCpuSecondsDecimals)) : QJsonValue();
    };
    object->insert(Field::kCpuUser, total(cost.userSeconds));
    object->insert(Field::kCpuSystem, total(cost.systemSeconds));
    object->insert(Field::kCpuUserPerMegabyte, Figure(cost.userSecondsPerMegabyte, 9));
    object->insert(Field::kCpuSystemPerMegabyte, Figure(cost.systemSecondsPerMegabyte, 9));
    object->insert(Field::kCpuUserPerExchange,
                   Figure(cost.userMicrosecondsPerExchange, kMicrosecondsDecimals));
    object->insert(Field::kCpuSystemPerExchange,
                   Figure(cost.systemMicrosecondsPerExchange, kMicrosecondsDecimals));
}

QStringList HostCostCells(const HostCost &cost) {
    const auto total = [&cost](double value) {
        return cost.present ? FormatFixed(value, kCpuSecondsDecimals) : QString();
    };
    return {total(cost.userSeconds),
            total(cost.systemSeconds),
            Cell(cost.userSecondsPerMegabyte, 9),
            Cell(cost.systemSecondsPerMegabyte, 9),
            Cell(cost.userMicrosecondsPerExchange, kMicrosecondsDecimals),
            Cell(cost.systemMicrosecondsPerExchange, kMicrosecondsDecimals)};
}

QString HostCostText(const HostCost &cost) {
    if (!cost.present) {
        return QString();
    }
    const auto text = [](const std::optional<double> &value, int decimals) {
        return value ? FormatFixed(*value, decimals) : QString("none");
    };
    return QString("host CPU s user %1 system %2, s per MB user %3 system %4, us per exchange "
                   "user %5 system %6")
        .arg(FormatFixed(cost.userSeconds, kCpuSecondsDecimals),
             FormatFixed(cost.systemSeconds, kCpuSecondsDecimals),
             text(cost.userSecondsPerMegabyte, 9), text(cost.systemSecondsPerMegabyte, 9),
             text(cost.userMicrosecondsPerExchange, kMicrosecondsDecimals),
             text(cost.systemMicrosecondsPerExchange, kMicrosecondsDecimals));
}
