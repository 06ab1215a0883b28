// The sizes that the chart marks: asked for, and without a completed run or with a failed one.
#include "chart.h"
#include "fields.h"
#include "run_failure.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

namespace {

struct Outcome {
    int size = 0;
    uint32_t repeat = 0;
    bool failed = false;
    QString failureClass;
};

std::vector<FailedSize> FromOutcomes(const std::vector<int> &asked,
                                     const std::vector<Outcome> &runs) {
    std::vector<int> sizes;
    const auto add = [&sizes](int size) {
        if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) {
            sizes.push_back(size);
        }
    };
    for (int size : asked) {
        add(size);
    }
    for (const Outcome &run : runs) {
        add(run.size);
    }
    std::vector<FailedSize> marked;
    for (int size : sizes) {
        const auto ofSize = [size](const Outcome &run) { return run.size == size; };
        const bool completed = std::any_of(runs.begin(), runs.end(), [&](const Outcome &run) {
            return ofSize(run) && !run.failed;
        });
        const auto failed = std::find_if(runs.begin(), runs.end(), [&](const Outcome &run) {
            return ofSize(run) && run.failed;
        });
        if (failed != runs.end()) {
            QString what = failed->failureClass.isEmpty() ? "failed" : failed->failureClass;
            if (completed) {
                what += QString(", run %1").arg(failed->repeat);
            }
            marked.push_back({size, what});
        } else if (!completed) {
            marked.push_back({size, "not run"});
        }
    }
    return marked;
}

} // namespace

std::vector<FailedSize> FailedSizes(const std::vector<int> &asked,
                                    const std::vector<RunRecord> &runs) {
    std::vector<Outcome> outcomes;
    for (const RunRecord &run : runs) {
        outcomes.push_back({run.size, run.repeat, run.result.failed,
                            run.result.failed ? FailureKindName(run.result.failure.kind) : ""});
    }
    return FromOutcomes(asked, outcomes);
}

std::vector<FailedSize> FailedSizesOfSavedResult(const QString &file) {
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QJsonObject document = QJsonDocument::fromJson(input.readAll()).object();
    std::vector<int> asked;
    for (const QJsonValue &size : document.value("settings").toObject().value("sizes").toArray()) {
        if (size.isDouble()) {
            asked.push_back(size.toInt());
        }
    }
    std::vector<Outcome> outcomes;
    for (const QJsonValue &value : document.value("runs").toArray()) {
        const QJsonObject run = value.toObject();
        if (!run.value(Field::kSize).isDouble()) {
            continue;
        }
        outcomes.push_back(
            {run.value(Field::kSize).toInt(), uint32_t(run.value(Field::kRepeat).toInt()),
             run.value(Field::kFailed).toBool(), run.value(Field::kFailureClass).toString()});
    }
    return FromOutcomes(asked, outcomes);
}
