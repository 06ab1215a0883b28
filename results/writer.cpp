#include "writer.h"

std::unique_ptr<ResultWriter> CreateResultWriter(OutputFormat format, std::FILE *out,
                                                 const OutputContext &context) {
    switch (format) {
    case OutputFormat::Csv:
        return CreateCsvWriter(out, context);
    case OutputFormat::Json:
        return CreateJsonWriter(out, context);
    case OutputFormat::Text:
        break;
    }
    return CreateTextWriter(out, context);
}
