// Runs the copy of the checked files: starts the recover thread when shown
// and polls its progress until it has finished.
#pragma once

#include "kvlinetable.h"
#include "kvwizardpage.h"

class KVPushButton;
class KVQTaskStatus;
class QLabel;
class QProgressBar;
class QTimer;

class KVCopyFilePage : public KVWizardPage {
    Q_OBJECT
public:
    explicit KVCopyFilePage(QWidget* parent = nullptr);

    int initializePage() override;

public slots:
    // Keeps polling while other pages are shown: the end of an interrupted
    // copy is announced wherever the user is.
    void updateInfo();
    void next();
    void pre();

public:
    QProgressBar* progressBar;
    QLabel* titleLabel;
    QLabel* statusLabel;
    QLabel* detailLabel;
    KVQTaskStatus* taskStatus;
    KVPushButton* nextButton;
    KVPushButton* backButton;
    QTimer* refreshTimer;

private:
    KVLineTables tables;
};
