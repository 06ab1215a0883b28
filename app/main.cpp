#include "widget.h"
#include "windows_api.h"

#include <QApplication>
#include <QIcon>
#include <cstdio>

int main(int argc, char *argv[]) {
    std::string error;
    if (!Platform::SelectBackend(nullptr, &error)) {
        std::fprintf(stderr, "Brenvik: %s\n", error.c_str());
        return 2;
    }
    QApplication application(argc, argv);
    application.setWindowIcon(QIcon(":/brenvik.png"));
    Widget window;
    window.show();
    return application.exec();
}
