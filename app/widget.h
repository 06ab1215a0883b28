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

    // The form has no OpenUsbButton and no ReciveButton: named on_<object>_<signal>, these two
    // would make setupUi's connectSlotsByName warn at every start. Invoked by name.
  private slots:
    void openUsbButtonClicked();
    void on_SendButton_clicked();
    void reciveButtonClicked();

  private:
    Ui::Widget *ui;
};
