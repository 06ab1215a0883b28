#include "battery_command.h"

#include "battery_output.h"
#include "device_list.h"
#include "exit_status.h"
#include "format.h"
#include "measurement_facts.h"
#include "streams.h"
#include "writer.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

void Message(const QString &text) {
    WriteUtf8(stderr, "brenvik-cli: " + text + '\n');
}

bool WriteJunit(const QString &file, const QByteArray &xml, QString *error) {
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(xml) != xml.size() ||
        !out.flush()) {
        *error = QString("--junit %1: cannot be written: %2").arg(file, out.errorString());
        return false;
    }
    return true;
}

} // namespace

void WriteBatteryCaseList(std::FILE *out) {
    QString text;
    for (const BatteryCaseInfo &info : BatteryCases()) {
        text += QString("%1\t%2\n").arg(info.name, info.summary);
    }
    WriteUtf8(out, text);
}

bool ReadBatteryCaseNames(const QStringList &values, QStringList *cases, QString *error) {
    QStringList known;
    for (const BatteryCaseInfo &info : BatteryCases()) {
        known << info.name;
    }
    for (const QString &value : values) {
        for (const QString &name : value.split(',')) {
            if (!known.contains(name)) {
                *error = QString("--battery-cases \"%1\": no such case; the cases: %2")
                             .arg(name, known.join(", "));
                return false;
            }
            if (!cases->contains(name)) {
                *cases << name;
            }
        }
    }
    return true;
}

int RunBatteryCommand(const CliOptions &options, const QString &toolVersion, std::FILE *results) {
    ResultMetadata metadata = DescribeMeasurement(options, toolVersion);
    // A measurement's settings but those that shape the battery would describe runs it never made.
    std::vector<std::pair<QString, QJsonValue>> settings = {{"mode", "battery"}};
    for (const auto &setting : metadata.settings) {
        if (setting.first == "timeout_ms" || setting.first == "device" ||
            setting.first == "environment") {
            settings.push_back(setting);
        }
    }
    QJsonArray cases;
    for (const QString &name : options.batteryCases) {
        cases.append(name);
    }
    settings.push_back(
        {"battery_cases", options.batteryCases.isEmpty() ? QJsonValue("all") : QJsonValue(cases)});
    metadata.settings = settings;
    const UsbLogSink log = UsbLayerLog(options.verbose);
    OpenOptions open;
    open.selection = options.selection;
    open.transferTimeoutMs = options.timeoutMs;

    DiscoveryReport report;
    if (OpenDeviceSequence(
            usbDeviceState, [](const std::string &) {}, log, open, &report) == 0) {
        for (const QString &line :
             NoDeviceMessage(options.selection, report, HintAtAccessRights(metadata.backend))) {
            Message(line);
        }
        return ExitStatus::kNoDevice;
    }
    metadata.device = DescribeOpenDevice(usbDeviceState, report.selectedPath);
    const bool text = options.format == OutputFormat::Text;
    if (text) {
        OutputContext context;
        context.metadata = metadata;
        CreateTextWriter(results, context)->SetDevice(metadata.device);
    }

    BatteryPlan plan;
    for (const QString &name : options.batteryCases) {
        plan.cases.push_back(name.toStdString());
    }
    plan.capabilities = DiscoverCapabilities(usbDeviceState, options.gadgetZero);
    plan.open = [&] {
        return OpenDeviceSequence(
                   usbDeviceState, [](const std::string &) {}, log, open) == 1;
    };
    const SteadyClock clock;
    const std::vector<CaseOutcome> outcomes =
        RunBattery(usbDeviceState, plan, clock, log, [&](const CaseOutcome &outcome) {
            if (text) {
                WriteUtf8(results, BatteryCaseText(outcome));
            }
        });
    ReleaseDevice(usbDeviceState);

    if (text) {
        WriteUtf8(results, BatterySummaryText(outcomes));
    } else {
        WriteUtf8(results,
                  QString::fromUtf8(QJsonDocument(BatteryJson(metadata, outcomes)).toJson()));
    }
    int status = BatteryPassed(outcomes) ? ExitStatus::kComplete : ExitStatus::kBatteryFailed;
    QString error;
    if (!options.junitFile.isEmpty() &&
        !WriteJunit(options.junitFile, BatteryJunit(metadata, outcomes), &error)) {
        Message(error);
        status = status == ExitStatus::kComplete ? ExitStatus::kOutputFailed : status;
    }
    return status;
}
