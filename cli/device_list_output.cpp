#include "device_list_output.h"

#include "fields.h"
#include "format.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// A device that could not be opened shows "-" (text, csv) or null (json) for what is unknown.
QString Known(const ListedDevice &device, const QString &text) {
    return device.opened ? text : QString("-");
}

void WriteText(std::FILE *out, const std::vector<ListedDevice> &devices, QChar separator,
               bool quote) {
    QString text;
    for (const ListedDevice &device : devices) {
        const QStringList fields = {QString::number(device.index),
                                    quote ? CsvField(device.path) : device.path,
                                    Known(device, SpeedText(device.speed)),
                                    Known(device, PipeIdText(device.pipes.pipeInId)),
                                    Known(device, PipeIdText(device.pipes.pipeOutId))};
        text += fields.join(separator) + '\n';
    }
    WriteUtf8(out, text);
}

QJsonValue KnownJson(const ListedDevice &device, const QString &text) {
    return device.opened ? QJsonValue(text) : QJsonValue();
}

void WriteJson(std::FILE *out, const std::vector<ListedDevice> &devices) {
    QJsonArray array;
    for (const ListedDevice &device : devices) {
        array.append(QJsonObject{
            {Field::kIndex, qint64(device.index)},
            {Field::kPath, device.path},
            {Field::kSpeed, KnownJson(device, SpeedText(device.speed))},
            {Field::kPipeIn, KnownJson(device, PipeIdText(device.pipes.pipeInId))},
            {Field::kPipeOut, KnownJson(device, PipeIdText(device.pipes.pipeOutId))},
        });
    }
    WriteUtf8(out, QString::fromUtf8(QJsonDocument(QJsonObject{{"devices", array}}).toJson()));
}

} // namespace

void WriteDeviceList(OutputFormat format, std::FILE *out,
                     const std::vector<ListedDevice> &devices) {
    switch (format) {
    case OutputFormat::Text:
        WriteText(out, devices, QLatin1Char('\t'), false);
        return;
    case OutputFormat::Csv:
        WriteUtf8(out, QStringList{Field::kIndex, Field::kPath, Field::kSpeed, Field::kPipeIn,
                                   Field::kPipeOut}
                               .join(QLatin1Char(',')) +
                           '\n');
        WriteText(out, devices, QLatin1Char(','), true);
        return;
    case OutputFormat::Json:
        WriteJson(out, devices);
        return;
    }
}
