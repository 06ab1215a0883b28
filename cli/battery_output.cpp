#include "battery_output.h"

#include "format.h"

#include <QJsonArray>
#include <QXmlStreamWriter>
#include <algorithm>

namespace {

QJsonValue TextOrNull(const std::string &text) {
    return text.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(text));
}

QString Seconds(double seconds) {
    return FormatFixed(seconds, 3);
}

int Count(const std::vector<CaseOutcome> &outcomes, Verdict verdict) {
    return int(std::count_if(outcomes.begin(), outcomes.end(),
                             [verdict](const CaseOutcome &c) { return c.verdict == verdict; }));
}

double TotalSeconds(const std::vector<CaseOutcome> &outcomes) {
    double total = 0;
    for (const CaseOutcome &outcome : outcomes) {
        total += outcome.seconds;
    }
    return total;
}

} // namespace

QString BatteryCaseText(const CaseOutcome &outcome) {
    QString text = QString("%1: %2 (%3 s)\n")
                       .arg(QString::fromStdString(outcome.name), VerdictName(outcome.verdict),
                            Seconds(outcome.seconds));
    const auto line = [&text](const char *label, const std::string &value) {
        if (!value.empty()) {
            text += QString("  %1: %2\n").arg(label, QString::fromStdString(value));
        }
    };
    line("seen", outcome.seen);
    line("expected", outcome.expected);
    line("reason", outcome.reason);
    for (const std::string &note : outcome.notes) {
        line("note", note);
    }
    return text;
}

QString BatterySummaryText(const std::vector<CaseOutcome> &outcomes) {
    return QString("battery: %1 passed, %2 failed, %3 hung, %4 not run, in %5 s\n")
        .arg(Count(outcomes, Verdict::Pass))
        .arg(Count(outcomes, Verdict::Fail))
        .arg(Count(outcomes, Verdict::Hung))
        .arg(Count(outcomes, Verdict::NotRun))
        .arg(Seconds(TotalSeconds(outcomes)));
}

QJsonObject BatteryJson(const ResultMetadata &metadata, const std::vector<CaseOutcome> &outcomes) {
    QJsonArray cases;
    for (const CaseOutcome &outcome : outcomes) {
        QJsonArray notes;
        for (const std::string &note : outcome.notes) {
            notes.append(QString::fromStdString(note));
        }
        cases.append(QJsonObject{{"name", QString::fromStdString(outcome.name)},
                                 {"verdict", VerdictName(outcome.verdict)},
                                 {"seconds", outcome.seconds},
                                 {"seen", TextOrNull(outcome.seen)},
                                 {"expected", TextOrNull(outcome.expected)},
                                 {"reason", TextOrNull(outcome.reason)},
                                 {"notes", notes}});
    }
    QJsonObject object = MetadataObject(metadata);
    object["battery"] = QJsonObject{{"passed", BatteryPassed(outcomes)}, {"cases", cases}};
    return object;
}

QByteArray BatteryJunit(const ResultMetadata &metadata, const std::vector<CaseOutcome> &outcomes) {
    QByteArray xml;
    QXmlStreamWriter out(&xml);
    out.setAutoFormatting(true);
    out.writeStartDocument();
    out.writeStartElement("testsuite");
    out.writeAttribute("name", "brenvik-battery");
    out.writeAttribute("tests", QString::number(outcomes.size()));
    out.writeAttribute("failures", QString::number(Count(outcomes, Verdict::Fail)));
    out.writeAttribute("errors", QString::number(Count(outcomes, Verdict::Hung)));
    out.writeAttribute("skipped", QString::number(Count(outcomes, Verdict::NotRun)));
    out.writeAttribute("time", Seconds(TotalSeconds(outcomes)));
    if (metadata.startedAt.isValid()) {
        out.writeAttribute("timestamp", metadata.startedAt.toUTC().toString(Qt::ISODate));
    }
    out.writeStartElement("properties");
    for (const MetadataField &field : MetadataFields(metadata)) {
        out.writeEmptyElement("property");
        out.writeAttribute("name", field.name);
        out.writeAttribute("value", CsvCell(field.value));
    }
    out.writeEndElement();
    for (const CaseOutcome &outcome : outcomes) {
        out.writeStartElement("testcase");
        out.writeAttribute("classname", "brenvik.battery");
        out.writeAttribute("name", QString::fromStdString(outcome.name));
        out.writeAttribute("time", Seconds(outcome.seconds));
        const QString seen = QString::fromStdString(outcome.seen);
        switch (outcome.verdict) {
        case Verdict::Fail:
            out.writeStartElement("failure");
            out.writeAttribute("type", "fail");
            out.writeAttribute("message", "seen: " + seen + "; expected: " +
                                              QString::fromStdString(outcome.expected));
            out.writeEndElement();
            break;
        case Verdict::Hung:
            out.writeStartElement("error");
            out.writeAttribute("type", "hung");
            out.writeAttribute("message", seen);
            out.writeEndElement();
            break;
        case Verdict::NotRun:
            out.writeEmptyElement("skipped");
            out.writeAttribute("message", QString::fromStdString(outcome.reason));
            break;
        case Verdict::Pass:
            break;
        }
        if (!outcome.notes.empty()) {
            QString notes;
            for (const std::string &note : outcome.notes) {
                notes += QString::fromStdString(note) + '\n';
            }
            out.writeTextElement("system-out", notes);
        }
        out.writeEndElement();
    }
    out.writeEndElement();
    out.writeEndDocument();
    return xml;
}
