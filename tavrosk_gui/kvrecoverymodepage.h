// The wizard's first page: one image button per recovery mode.
#pragma once

#include "kvwizardpage.h"

class KVPushButton;
class QLabel;

class KVRecoveryModePage : public KVWizardPage {
    Q_OBJECT
public:
    explicit KVRecoveryModePage(QWidget* parent = nullptr);

public slots:
    void selectUndelete();
    void selectUnformat();
    void selectPartRecovery();
    void selectDeepRecovery();
    void selectUSBRecovery();
    void selectRecbinRecovery();

public:
    KVPushButton* deleteButton;
    KVPushButton* formatButton;
    KVPushButton* usbButton;
    KVPushButton* recbinButton;
    KVPushButton* partButton;
    KVPushButton* deepButton;
    QLabel* headerLabel;

private:
    // Posts the event, records the mode, then shows the next page.
    void Choose(const QString& event, int type, bool needsDevice);
};
