// Runs a scan: starts the scan thread when shown and polls the engine's
// progress until the thread has finished, then shows the result page or
// the nothing-found page.
#pragma once

#include "kvlinetable.h"
#include "kvwizardpage.h"

class KVPushButton;
class KVQTaskStatus;
class QLabel;
class QProgressBar;
class QTimer;

class KVScanningPage : public KVWizardPage {
    Q_OBJECT
public:
    explicit KVScanningPage(QWidget* parent = nullptr);

    int initializePage() override;

public slots:
    void updateInfo();
    // The stop question; also asked when the window is closed during a scan.
    void stopScanning();

public:
    QProgressBar* progressBar;
    QLabel* titleLabel;
    QLabel* statusLabel;
    QLabel* detailLabel;
    QLabel* contactLabel;
    QLabel* phoneTipLabel;
    KVQTaskStatus* taskStatus;
    KVPushButton* stopButton;
    QTimer* refreshTimer;

private:
    KVLineTables tables;
    // The user stopped the scan that runs.
    bool stopAsked = false;
};
