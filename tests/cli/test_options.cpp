// The option table read in one place: the help lists every column, and the combinations that
// contradict each other are refused whatever the order of the options.
#include "fields.h"
#include "format.h"
#include "options.h"

#include <QCommandLineParser>
#include <gtest/gtest.h>

namespace {

struct Parsed {
    ParseOutcome outcome;
    CliOptions options;
    QString error;
    QString description;
};

Parsed Parse(const QStringList &arguments) {
    QCommandLineParser parser;
    Parsed parsed;
    parsed.outcome = ParseCliOptions(parser, QStringList{"brenvik-cli"} + arguments,
                                     &parsed.options, &parsed.error);
    parsed.description = parser.applicationDescription();
    return parsed;
}

TEST(CliOptions, HelpListsEveryCsvColumnInOrder) {
    QString unwrapped = Parse({"--help"}).description;
    unwrapped.replace(",\n  ", ",");
    EXPECT_TRUE(unwrapped.contains("\n  " + NameList(Field::kRunColumns).join(',') + '\n'))
        << unwrapped.toStdString();
    EXPECT_TRUE(unwrapped.contains("\n  " + NameList(Field::kSummaryColumns).join(',') +
                                   ", the metadata columns, then\n  " +
                                   NameList(Field::kSummaryColumnsAfterMetadata).join(',')));
    EXPECT_TRUE(unwrapped.contains(NameList(Field::kRunColumnsAfterMetadata).join(',')));
    for (const QString &line : Parse({"--help"}).description.split('\n')) {
        EXPECT_LE(line.size(), 92) << line.toStdString();
    }
}

TEST(CliOptions, ValuesAndDefaultsReachTheOptions) {
    const Parsed parsed =
        Parse({"--size", "1024,256", "--size", "512", "--queue", "8", "--check", "pattern",
               "--format", "json", "--timeout", "5", "--raw-io", "off"});
    ASSERT_EQ(parsed.outcome, ParseOutcome::Run) << parsed.error.toStdString();
    EXPECT_EQ(parsed.options.sizes, (std::vector<int>{1024, 256, 512}));
    EXPECT_EQ(parsed.options.queueDepth, 8u);
    EXPECT_EQ(parsed.options.check, ReplyCheck::Pattern);
    EXPECT_EQ(parsed.options.format, OutputFormat::Json);
    EXPECT_EQ(parsed.options.timeoutMs, 5u);
    EXPECT_EQ(parsed.options.rawIo, RawIoChoice::Off);
    EXPECT_EQ(Parse({}).options.rawIo, RawIoChoice::Auto);
    EXPECT_EQ(Parse({"--queue", "2", "--raw-io", "on"}).options.rawIo, RawIoChoice::On);
    EXPECT_EQ(Parse({"--raw-io", "yes"}).error.toStdString(),
              "--raw-io \"yes\": accepted values: auto, on, off");
    EXPECT_EQ(Parse({}).options.sizes, std::vector<int>{512});
    EXPECT_EQ(Parse({"--sweep"}).options.sizes, SweepSizes());
}

TEST(CliOptions, ContradictionsAreRefusedInEitherOrder) {
    const struct {
        QStringList arguments;
        const char *error;
    } cases[] = {
        {{"--sweep", "--size", "512"}, "--sweep and --size exclude each other"},
        {{"--size", "512", "--sweep"}, "--sweep and --size exclude each other"},
        {{"--plot-size", "400x300"}, "--plot-size needs --plot"},
        {{"--min-ratio", "0.9"}, "--min-ratio needs --baseline"},
        {{"--baseline", "a.json", "--baseline-any"}, "--baseline-any needs --min-ratio"},
        {{"--plot", "a.svg", "--list"}, "--plot does not go with --list"},
        {{"--from", "a.json"}, "--from needs --plot or --baseline"},
        {{"--repeat", "2", "--from", "a.json", "--plot", "a.svg"},
         "--repeat does not go with --from, which measures nothing"},
        {{"--raw-io", "on"},
         "--raw-io on needs --queue above 1: the window's loop never sets RAW_IO"},
        {{"--raw-io", "on", "--queue", "1"},
         "--raw-io on needs --queue above 1: the window's loop never sets RAW_IO"},
    };
    for (const auto &item : cases) {
        const Parsed parsed = Parse(item.arguments);
        EXPECT_EQ(parsed.outcome, ParseOutcome::UsageError) << item.error;
        EXPECT_EQ(parsed.error.toStdString(), item.error);
    }
}

} // namespace
