#include "long_run_options.h"

#include <QRegularExpression>

bool ReadDuration(const QString &value, const char *option, std::chrono::nanoseconds least,
                  std::chrono::nanoseconds *duration, QString *error) {
    static const QRegularExpression pattern("^([0-9]{1,9})(ms|s|m|h)$");
    const QRegularExpressionMatch match = pattern.match(value);
    std::chrono::nanoseconds read{0};
    if (match.hasMatch()) {
        const long long count = match.captured(1).toLongLong();
        const QString unit = match.captured(2);
        if (unit == "ms") {
            read = std::chrono::milliseconds(count);
        } else if (unit == "s") {
            read = std::chrono::seconds(count);
        } else if (unit == "m") {
            read = std::chrono::minutes(count);
        } else {
            read = std::chrono::hours(count);
        }
    }
    if (!match.hasMatch() || read < least || read > kLongestDuration) {
        *error = QString("%1 \"%2\": must be a whole number with its unit, ms, s, m or h (30s, "
                         "10m, 24h), from %3 to %4 h")
                     .arg(QLatin1String(option), value, DurationText(least))
                     .arg(kLongestDuration.count());
        return false;
    }
    *duration = read;
    return true;
}

bool ReadGapThreshold(const QString &value, double *threshold, QString *error) {
    bool ok = false;
    const double parsed = value.toDouble(&ok);
    if (!ok || !(parsed > 0) || !(parsed < 1)) {
        *error = QString("--gap-threshold \"%1\": must be a number above 0 and below 1 (0.5: a "
                         "bucket below half the median bucket rate)")
                     .arg(value);
        return false;
    }
    *threshold = parsed;
    return true;
}

bool CheckLongRunCombinations(const LongRunOptions &options, bool exchangesGiven,
                              bool gapThresholdGiven, bool intervalGiven, QString *error) {
    const bool timed = options.duration.count() > 0;
    if (timed && exchangesGiven) {
        *error = "--duration and --exchanges exclude each other";
        return false;
    }
    const struct {
        bool given;
        const char *name;
    } needingDuration[] = {{intervalGiven, "--interval"},
                           {gapThresholdGiven, "--gap-threshold"},
                           {!options.timelineFile.isEmpty(), "--timeline"},
                           {options.keepGoing, "--keep-going"}};
    for (const auto &option : needingDuration) {
        if (option.given && !timed) {
            *error = QString("%1 needs --duration").arg(QLatin1String(option.name));
            return false;
        }
    }
    if (timed && options.interval > options.duration) {
        *error = QString("--interval %1 is longer than --duration %2")
                     .arg(DurationText(options.interval), DurationText(options.duration));
        return false;
    }
    return true;
}

QString DurationText(std::chrono::nanoseconds duration) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
    if (milliseconds.count() % 1000 != 0) {
        return QString("%1 ms").arg(milliseconds.count());
    }
    return QString("%1 s").arg(milliseconds.count() / 1000);
}

void AddTimedSettings(const LongRunOptions &options,
                      std::vector<std::pair<QString, QJsonValue>> *settings) {
    const auto seconds = [](std::chrono::nanoseconds duration) {
        return std::chrono::duration<double>(duration).count();
    };
    settings->emplace_back("duration_s", seconds(options.duration));
    settings->emplace_back("interval_s", seconds(options.interval));
    settings->emplace_back("gap_threshold", options.gapThreshold);
    settings->emplace_back("keep_going", options.keepGoing);
}
