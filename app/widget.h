#pragma once

#include "windows_api.h"

#include <QWidget>

namespace Ui {
class Widget;
}

// The one window. It only wires the form to the USB code, which has no widgets of its own.
class Widget : public QWidget {
    Q_OBJECT

  public:
    explicit Widget(QWidget *parent = nullptr);
    ~Widget() override;

    BOOL OpenUsbDevice();

  private slots:
    void on_OpenUsbButton_clicked();
    void on_SendButton_clicked();
    void on_ReciveButton_clicked();

  private:
    Ui::Widget *ui;
};
