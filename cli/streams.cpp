#include "streams.h"

#ifdef _WIN32
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define fdopen _fdopen
#define isatty _isatty
#define close _close
#else
#include <unistd.h>
#endif

namespace {

constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

} // namespace

std::FILE *TakeStandardOutputForResults() {
    std::fflush(stdout);
    const int results = dup(kStandardOutput);
    if (results < 0) {
        return stdout;
    }
    std::FILE *stream = fdopen(results, "w");
    if (stream == nullptr) {
        close(results);
        return stdout;
    }
    if (dup2(kStandardError, kStandardOutput) < 0) {
        std::fclose(stream);
        return stdout;
    }
    // Line by line, so the layer's lines keep their place among qDebug's unbuffered ones.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    return stream;
}

bool StandardErrorIsTerminal() {
    return isatty(kStandardError) != 0;
}
