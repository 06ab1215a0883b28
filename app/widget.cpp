#include "widget.h"

#include "debug_log.h"
#include "device_state.h"
#include "throughput_run.h"
#include "ui_widget.h"

namespace {

const char kDescription[] =
    "测试：上位机发送一个包，设备回复一个包；上行和下行的包大小自由设置（本测试主要测上行速率，下发"
    "的包大小置固定为64，若下发包大小超过512，设备USB接收函数需要做相应处理，因为单次最大包长为512"
    "）；上行包的大小可改变，以测试不同包长时的速率；点击一次send发送1000个包，统计速率。";

ViewTextSink SinkInto(QTextEdit *view) {
    return [view](const std::string &text) { view->insertPlainText(QString::fromStdString(text)); };
}

// The log goes where the window has always written it: Qt's debug log, and the pipe listing on
// standard output.
UsbLogSink WindowLog() {
    return QtDebugLog(stdout);
}

} // namespace

Widget::Widget(QWidget *parent) : QWidget(parent), ui(new Ui::Widget) {
    ui->setupUi(this);
    setWindowTitle("WinUSB");
    ui->RecivetextEdit->insertPlainText(QString::fromUtf8(kDescription));
    ui->SendButton->setEnabled(true);
    ui->SendcomboBox->setEnabled(true);
}

Widget::~Widget() {
    ReleaseDevice();
    delete ui;
}

BOOL Widget::OpenUsbDevice() {
    return OpenDeviceSequence(usbDeviceState, SinkInto(ui->RecivetextEdit), WindowLog());
}

void Widget::openUsbButtonClicked() {}

void Widget::on_SendButton_clicked() {
    // Without a device there is nothing to measure; the open sequence has told the user.
    if (OpenUsbDevice() == 0) {
        return;
    }
    RunSettings settings;
    settings.replySize = ui->SendcomboBox->currentText().toInt();
    const SteadyClock clock;
    RunExchanges(usbDeviceState, settings, clock, SinkInto(ui->RecivetextEdit), WindowLog());
}

void Widget::reciveButtonClicked() {
    ui->RecivetextEdit->clear();
}
