// Metadata leaves as CSV cells: what a reader splits back must be what was set.
#include "metadata.h"

#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

TEST(MetadataCsvCell, EachKindOfLeafAsOneCell) {
    QJsonObject environment;
    environment.insert("BRENVIK_SIM_FAULT", "stall:3");
    environment.insert("BRENVIK_USB_IDS", "1209:0001;cafe:4010");
    environment.insert("ODD", "a b\\c");
    const struct {
        QJsonValue value;
        const char *cell;
    } cases[] = {
        {QJsonValue(), ""},
        {QJsonValue(true), "1"},
        {QJsonValue(512), "512"},
        {QJsonValue("high"), "high"},
        {QJsonValue("a,b"), "\"a,b\""},
        {QJsonArray{512, 1024}, "512 1024"},
        {environment,
         "BRENVIK_SIM_FAULT=stall:3;BRENVIK_USB_IDS=1209:0001\\;cafe:4010;ODD=a b\\\\c"},
    };
    for (const auto &item : cases) {
        EXPECT_EQ(CsvCell(item.value).toStdString(), item.cell);
    }
}

} // namespace
