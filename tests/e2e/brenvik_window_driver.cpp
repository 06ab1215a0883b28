// Drives Brenvik's window without a screen, for the end-to-end scenarios: one click on "send"
// per --size, then prints the view's text and the debug log on standard output.
//
//   brenvik_window_driver [--wait-file PATH] --size N [--size N ...]
//
// Prints "CLICK SIZE" before and "DONE N" after each click. With --wait-file, every click after the
// first waits until PATH exists and removes it, so that a scenario can unplug and replug the
// device between clicks.
#include "offscreen.h"
#include "widget.h"
#include "windows_api.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <cstdio>

namespace {

void PrintMessage(QtMsgType, const QMessageLogContext &, const QString &message) {
    std::printf("LOG %s\n", message.toUtf8().constData());
    std::fflush(stdout);
}

void WaitFor(const QString &path) {
    while (!QFile::exists(path)) {
        QThread::msleep(20);
    }
    QFile::remove(path);
}

} // namespace

int main(int argc, char *argv[]) {
    std::string error;
    if (!Platform::SelectBackend(nullptr, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    UseOffscreenPlatform();
    QApplication application(argc, argv);
    QStringList arguments = application.arguments().mid(1);
    QString waitFile;
    QStringList sizes;
    for (int index = 0; index + 1 < arguments.size(); index += 2) {
        if (arguments[index] == "--wait-file") {
            waitFile = arguments[index + 1];
        } else if (arguments[index] == "--size") {
            sizes << arguments[index + 1];
        }
    }
    if (sizes.isEmpty()) {
        std::fprintf(stderr, "usage: brenvik_window_driver [--wait-file PATH] --size N ...\n");
        return 64;
    }
    qInstallMessageHandler(PrintMessage);

    Widget window;
    window.show();
    auto *sizeList = window.findChild<QComboBox *>("SendcomboBox");
    auto *send = window.findChild<QPushButton *>("SendButton");
    for (int click = 0; click < sizes.size(); ++click) {
        if (click > 0 && !waitFile.isEmpty()) {
            WaitFor(waitFile);
        }
        int item = sizeList->findText(sizes[click]);
        if (item < 0) {
            std::fprintf(stderr, "size %s is not in the list\n", qPrintable(sizes[click]));
            return 64;
        }
        sizeList->setCurrentIndex(item);
        std::printf("CLICK %s\n", qPrintable(sizes[click]));
        std::fflush(stdout);
        QTest::mouseClick(send, Qt::LeftButton);
        std::printf("DONE %d\n", click + 1);
        std::fflush(stdout);
    }
    const QString view = window.findChild<QTextEdit *>("RecivetextEdit")->toPlainText();
    for (const QString &line : view.split('\n')) {
        std::printf("VIEW %s\n", line.toUtf8().constData());
    }
    return 0;
}
