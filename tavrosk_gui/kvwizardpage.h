// Base of the wizard's pages: a near-white widget that prepares itself, or
// refuses, before the main window shows it.
#pragma once

#include <QWidget>

class KVWizardPage : public QWidget {
    Q_OBJECT
public:
    explicit KVWizardPage(QWidget* parent = nullptr);

    // Called before the page becomes the window's central widget when the
    // switch asks for it; a negative result refuses the switch.
    virtual int initializePage();

public slots:
    virtual void hide();
};
