#include "fixtures.h"
#include "offscreen.h"
#include "widget.h"

#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QLabel>
#include <QMetaMethod>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

namespace {

const QString kDescription = QString::fromUtf8(
    "测试：上位机发送一个包，设备回复一个包；上行和下行的包大小自由设置（本测试主要测上行速率，"
    "下发的包大小置固定为64，若下发包大小超过512，设备USB接收函数需要做相应处理，因为单次最大包长"
    "为512）；上行包的大小可改变，以测试不同包长时的速率；点击一次send发送1000个包，统计速率。");

QTextEdit *View(Widget &window) {
    return window.findChild<QTextEdit *>("RecivetextEdit");
}
QComboBox *Sizes(Widget &window) {
    return window.findChild<QComboBox *>("SendcomboBox");
}
QPushButton *Send(Widget &window) {
    return window.findChild<QPushButton *>("SendButton");
}

class WindowTest : public FakeBackendTest {};

TEST_F(WindowTest, StartsWithTitleAndDescriptionAndTheCursorAtItsEnd) {
    Widget window;
    EXPECT_EQ(window.windowTitle(), "WinUSB");
    EXPECT_EQ(kDescription.toUtf8().size(), 397);
    EXPECT_EQ(View(window)->toPlainText(), kDescription);
    EXPECT_TRUE(View(window)->textCursor().atEnd());
    EXPECT_FALSE(View(window)->isReadOnly());
    EXPECT_TRUE(Send(window)->isEnabled());
    EXPECT_TRUE(Sizes(window)->isEnabled());
}

TEST_F(WindowTest, FormHasItsNamesRectanglesOrderItemsAndFont) {
    Widget window;
    EXPECT_EQ(window.objectName(), "Widget");
    EXPECT_EQ(window.size(), QSize(573, 372));
    const struct {
        const char *name;
        const char *className;
        QRect rect;
        const char *text;
    } children[] = {
        {"RecivetextEdit", "QTextEdit", QRect(10, 90, 551, 271), nullptr},
        {"Recivelabel", "QLabel", QRect(10, 50, 192, 21), "设备发往上位机的包大小："},
        {"SendcomboBox", "QComboBox", QRect(200, 50, 72, 27), nullptr},
        {"SendButton", "QPushButton", QRect(470, 50, 91, 29), "send"},
        {"Recivelabel_2", "QLabel", QRect(10, 10, 251, 21), "上位机发往设备的包大小：64"},
    };
    QList<QWidget *> created =
        window.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_EQ(created.size(), 5);
    for (int index = 0; index < 5; ++index) {
        const auto &expected = children[index];
        QWidget *child = created[index];
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(child->objectName(), expected.name);
        EXPECT_STREQ(child->metaObject()->className(), expected.className);
        EXPECT_EQ(child->geometry(), expected.rect);
        EXPECT_EQ(child->font().family(), QString::fromUtf8("微软雅黑"));
        EXPECT_EQ(child->font().pointSize(), 12);
        if (expected.text != nullptr) {
            QString text = qobject_cast<QLabel *>(child)
                               ? qobject_cast<QLabel *>(child)->text()
                               : qobject_cast<QPushButton *>(child)->text();
            EXPECT_EQ(text, QString::fromUtf8(expected.text));
        }
    }
    EXPECT_NE(window.font().family(), QString::fromUtf8("微软雅黑"));

    QStringList items;
    for (int index = 0; index < Sizes(window)->count(); ++index) {
        items << Sizes(window)->itemText(index);
    }
    EXPECT_EQ(items, (QStringList{"512", "1024", "2048", "4096", "8192", "10240"}));
    EXPECT_EQ(Sizes(window)->currentText(), "512");
    EXPECT_FALSE(Sizes(window)->isEditable());

    window.resize(900, 700);
    EXPECT_EQ(View(window)->geometry(), QRect(10, 90, 551, 271));
}

TEST_F(WindowTest, ChineseFontFamilyResolvesToAnInstalledCjkFont) {
    if (qEnvironmentVariableIsEmpty("FONTCONFIG_FILE")) {
        GTEST_SKIP() << "runs with the project's fontconfig file";
    }
    Widget window;
    EXPECT_EQ(QFontInfo(View(window)->font()).family(), "WenQuanYi Micro Hei");
}

// setupUi's connectSlotsByName warns of every method named on_<object>_<signal> without such an
// object; only SendButton is in the form.
TEST_F(WindowTest, StartsWithoutAnyMessage) {
    Widget window;
    EXPECT_TRUE(log.messages().isEmpty()) << log.messages().join('\n').toStdString();
}

TEST_F(WindowTest, SlotsAreInTheirOrderAndInvokableByName) {
    Widget window;
    const QMetaObject *meta = window.metaObject();
    EXPECT_STREQ(meta->className(), "Widget");
    ASSERT_EQ(meta->methodCount() - meta->methodOffset(), 3);
    const char *names[] = {"openUsbButtonClicked", "on_SendButton_clicked", "reciveButtonClicked"};
    for (int index = 0; index < 3; ++index) {
        QMetaMethod method = meta->method(meta->methodOffset() + index);
        EXPECT_EQ(method.name(), names[index]);
        EXPECT_EQ(method.access(), QMetaMethod::Private);
        EXPECT_EQ(method.parameterCount(), 0);
    }
    EXPECT_EQ(window.qt_metacast("Widget"), &window);

    QMetaObject::invokeMethod(&window, "openUsbButtonClicked");
    EXPECT_EQ(View(window)->toPlainText(), kDescription);
    QMetaObject::invokeMethod(&window, "reciveButtonClicked");
    EXPECT_TRUE(View(window)->toPlainText().isEmpty());
    EXPECT_TRUE(fake().calls.empty());
}

TEST_F(WindowTest, ClosingReleasesWhatIsOpenAndNothingElse) {
    { Widget untouched; }
    EXPECT_TRUE(fake().calls.empty());

    fake().devices = FakeDevices(1);
    fake().devices[0].path = "dev";
    state.deviceHandle =
        Platform::CreateFileW(WIDE("dev"), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_EQ(Platform::WinUsb_Initialize(state.deviceHandle, &state.winUsbHandle), TRUE);
    fake().calls.clear();
    { Widget window; }
    EXPECT_EQ(fake().calls, (std::vector<std::string>{"CloseHandle", "WinUsb_Free"}));
    EXPECT_EQ(fake().OpenFiles() + fake().OpenInterfaces(), 0u);
}

TEST_F(WindowTest, NoDeviceMeansOneReportAndNoRun) {
    Widget window;
    QTest::mouseClick(Send(window), Qt::LeftButton);
    EXPECT_EQ(View(window)->toPlainText(), kDescription + QString::fromUtf8("未找到设备"));
    EXPECT_EQ(fake().CallCount("WinUsb_WritePipe"), 0u);
}

TEST_F(WindowTest, AStallResetsThePipeBeforeTheReleaseAndTheNextClickCompletes) {
    fake().devices = FakeDevices(1);
    fake().failReadNumber = 5;                             // the fake fails with ERROR_GEN_FAILURE
    fake().controlAnswers.push_back(EndpointStatus(true)); // a stall, then
    StdoutCapture out;
    Widget window;
    QTest::mouseClick(Send(window), Qt::LeftButton);
    EXPECT_EQ(fake().resetPipes, std::vector<UCHAR>{0x81});
    const std::vector<std::string> calls = fake().CallsWithoutTransfers();
    // The drain after the reset finds nothing owed and aborts its read.
    const std::vector<std::string> ending = {"WinUsb_ResetPipe", "WinUsb_AbortPipe", "CloseHandle",
                                             "WinUsb_Free", "SetupDiDestroyDeviceInfoList"};
    ASSERT_GE(calls.size(), ending.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - long(ending.size()), calls.end()), ending);
    EXPECT_TRUE(View(window)->toPlainText().contains(
        QString::fromUtf8("获取ReadFromBulkEndpoint句柄错误\nsend: 384,recived: 2560,speed: ")))
        << View(window)->toPlainText().toStdString();

    QTest::mouseClick(Send(window), Qt::LeftButton);
    EXPECT_EQ(fake().openedPaths.size(), 2u);
    EXPECT_TRUE(View(window)->toPlainText().contains(
        QString::fromUtf8("找到设备\nsend: 64000,recived: 512000,speed: ")))
        << View(window)->toPlainText().toStdString();
    EXPECT_EQ(fake().resetPipes.size(), 1u);
    // Its reads go through WinUSB's queue, as they always did.
    EXPECT_TRUE(fake().rawIoPolicies.empty());
}

class SimulatedWindowTest : public ::testing::Test {
  protected:
    void TearDown() override {
        usbDeviceState = InitialUsbDeviceState();
        Platform::InstallBackend(nullptr);
    }
    LogCapture log;
};

TEST_F(SimulatedWindowTest, ClicksOpenOnceRunAndReportEachRun) {
    InstallSimulated(SimulatedDeviceSettings());
    StdoutCapture out;
    Widget window;
    Sizes(window)->setCurrentIndex(1);
    QTest::mouseClick(Send(window), Qt::LeftButton);
    QString text = View(window)->toPlainText();
    ASSERT_TRUE(text.startsWith(kDescription + QString::fromUtf8("找到设备\n")))
        << text.toStdString();
    EXPECT_TRUE(text.mid(kDescription.size())
                    .contains(QRegularExpression(
                        "^找到设备\\nsend: 64000,recived: 1024000,speed: [0-9.]+ MB/s \\n$")))
        << text.toStdString();

    QTest::mouseClick(Send(window), Qt::LeftButton);
    EXPECT_EQ(View(window)->toPlainText().count("recived: 1024000"), 2);
    EXPECT_EQ(log.messages().filter("Device path").size(), 1);
}

TEST_F(SimulatedWindowTest, UnpluggedDeviceEndsTheRunAndTheNextClickOpensAgain) {
    SimulatedDeviceSettings settings;
    settings.timing = SimulatedDeviceSettings::Timing::None;
    settings.fault = SimulatedDeviceSettings::Fault::Unplug;
    settings.faultAfterExchanges = 500;
    InstallSimulated(settings);
    StdoutCapture out;
    Widget window;
    Sizes(window)->setCurrentIndex(1);
    QTest::mouseClick(Send(window), Qt::LeftButton);
    QString afterFirst = View(window)->toPlainText().mid(kDescription.size());
    EXPECT_TRUE(afterFirst.startsWith(QString::fromUtf8(
        "找到设备\n获取WriteToBulkEndpoint句柄错误\nsend: 32000,recived: 512000,speed: ")))
        << afterFirst.toStdString();

    QTest::mouseClick(Send(window), Qt::LeftButton);
    QString afterSecond = View(window)->toPlainText().mid(kDescription.size() + afterFirst.size());
    EXPECT_TRUE(
        afterSecond.startsWith(QString::fromUtf8("找到设备\nsend: 64000,recived: 1024000,speed: ")))
        << afterSecond.toStdString();
    EXPECT_EQ(log.messages().filter("Device path").size(), 2);
}

// The simulated IN endpoint stays halted until its pipe is reset, as on hardware, so without
// the reset every later click would fail too.
TEST_F(SimulatedWindowTest, AStalledRunResetsThePipeAndTheNextClickCompletes) {
    SimulatedDeviceSettings settings;
    settings.timing = SimulatedDeviceSettings::Timing::None;
    settings.fault = SimulatedDeviceSettings::Fault::Stall;
    settings.faultAfterExchanges = 500;
    InstallSimulated(settings);
    StdoutCapture out;
    Widget window;
    Sizes(window)->setCurrentIndex(1);
    QTest::mouseClick(Send(window), Qt::LeftButton);
    const QString afterFirst = View(window)->toPlainText().mid(kDescription.size());
    EXPECT_TRUE(afterFirst.startsWith(QString::fromUtf8(
        "找到设备\n获取ReadFromBulkEndpoint句柄错误\nsend: 32064,recived: 512000,speed: ")))
        << afterFirst.toStdString();

    QTest::mouseClick(Send(window), Qt::LeftButton);
    const QString afterSecond =
        View(window)->toPlainText().mid(kDescription.size() + afterFirst.size());
    EXPECT_TRUE(
        afterSecond.startsWith(QString::fromUtf8("找到设备\nsend: 64000,recived: 1024000,speed: ")))
        << afterSecond.toStdString();
    EXPECT_TRUE(log.messages().filter("WinUsb_ResetPipe").isEmpty());
}

// A reply that comes after its read timed out is still owed when the user clicks again; the
// next open drains it, so that the next run takes only its own replies.
TEST_F(SimulatedWindowTest, AReplyThatCameTooLateIsNotTakenByTheNextClick) {
    SimulatedDeviceSettings settings;
    settings.timing = SimulatedDeviceSettings::Timing::None;
    settings.fault = SimulatedDeviceSettings::Fault::Late;
    settings.faultAfterExchanges = 5;
    settings.faultDelayMs = 1300; // past the window's 1000 ms pipe time-out
    InstallSimulated(settings);
    StdoutCapture out;
    Widget window;
    Sizes(window)->setCurrentIndex(0);
    QTest::mouseClick(Send(window), Qt::LeftButton);
    const QString afterFirst = View(window)->toPlainText().mid(kDescription.size());
    EXPECT_TRUE(afterFirst.startsWith(QString::fromUtf8(
        "找到设备\n获取ReadFromBulkEndpoint句柄错误\nsend: 384,recived: 2560,speed: ")))
        << afterFirst.toStdString();

    // The user clicks again once the late reply has come.
    QTest::qWait(600);
    Sizes(window)->setCurrentIndex(1);
    QTest::mouseClick(Send(window), Qt::LeftButton);
    const QString afterSecond =
        View(window)->toPlainText().mid(kDescription.size() + afterFirst.size());
    EXPECT_TRUE(
        afterSecond.startsWith(QString::fromUtf8("找到设备\nsend: 64000,recived: 1024000,speed: ")))
        << afterSecond.toStdString();
}

TEST(WindowProcess, RefusedBackendExitsWithStatus2BeforeAnyWindow) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("BRENVIK_USB_BACKEND", "bogus");
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(environment);
    process.start(BRENVIK_GUI_PATH, QStringList());
    ASSERT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.exitCode(), 2);
    EXPECT_TRUE(process.readAllStandardError().contains(
        "BRENVIK_USB_BACKEND: unknown value \"bogus\"; accepted values: native, simulated"));
}

} // namespace

int main(int argc, char **argv) {
    UseOffscreenPlatform();
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
