// The offer of a deep scan of the same disk or partition, made when the
// user leaves the result of a quicker mode. Read the answer after exec().
#pragma once

#include <QWidget>

#include "kvdialog.h"

class KVPushButton;

class KVQuitDialog : public KVDialog {
    Q_OBJECT
public:
    explicit KVQuitDialog(QWidget* parent = nullptr);

    bool IsDeepRecoveryChosen() const { return deepRecoveryChosen; }
    // The background picture's path for the present skin and "solution".
    static QString BackgroundPath();

private:
    friend class KVQuitWidget;
    bool deepRecoveryChosen = false;
};

class KVQuitWidget : public QWidget {
    Q_OBJECT
public:
    explicit KVQuitWidget(QWidget* parent = nullptr);

public slots:
    // Takes the offer and closes the dialog.
    void setDR();

public:
    KVPushButton* deepButton;
};
