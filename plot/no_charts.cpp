// This build has no Qt Charts (as the static Qt of the Windows cross-build): --plot is refused.
#include "chart.h"

bool PlotSupported() {
    return false;
}

std::unique_ptr<QCoreApplication> CreateApplication(int &argc, char **argv, bool) {
    return std::make_unique<QCoreApplication>(argc, argv);
}

bool DrawPlot(const PlotRequest &, QString *error) {
    *error = "--plot: this build has no charts";
    return false;
}
