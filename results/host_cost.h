// What the host spent on a run: the process's CPU time, also per MB received and per exchange.
#pragma once

#include "throughput_run.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

struct HostCost {
    bool present = false; // the run measured its CPU time
    double userSeconds = 0;
    double systemSeconds = 0;
    // None without a byte received, or without an exchange done.
    std::optional<double> userSecondsPerMegabyte;
    std::optional<double> systemSecondsPerMegabyte;
    std::optional<double> userMicrosecondsPerExchange;
    std::optional<double> systemMicrosecondsPerExchange;
};

// Over the completed exchanges' bytes, as the run's rate is.
HostCost HostCostOf(const RunResult &result);
void AddHostCostFields(const HostCost &cost, QJsonObject *object);
QStringList HostCostCells(const HostCost &cost);
// "host CPU s user U system S, per MB ..., per exchange us ...", or empty.
QString HostCostText(const HostCost &cost);
