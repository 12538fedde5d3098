// Shown instead of the result page when a quick scan found nothing: offers
// a deep scan of the same disk or partition.
#pragma once

#include "kvwizardpage.h"

class KVPushButton;
class QLabel;

class KVNoFilePage : public KVWizardPage {
    Q_OBJECT
public:
    explicit KVNoFilePage(QWidget* parent = nullptr);

    int initializePage() override;

    // What the scan that found nothing met, for the page to say.
    enum Reason {
        NothingFound,          // the file system was read: nothing deleted is there
        Stopped,               // the user stopped the scan
        NoLostPartition,       // the lost-partition search found none
        NothingInRecycleBins,  // no recycle bin, or an empty one
        NoFileSystem,          // no readable file system on the partition
        RecordsDamaged,        // folder records were found damaged
    };
    void SetReason(Reason value) { reason = value; }
    Reason GetReason() const { return reason; }

public slots:
    void StartDeepRecovery();
    void Pre();
    void Next();

public:
    QLabel* pictureLabel;
    QLabel* messageLabel;
    QLabel* suggestionLabel;
    QLabel* explanationLabel;
    KVPushButton* deepButton;
    QLabel* contactLabel;
    KVPushButton* backButton;
    KVPushButton* finishButton;

private:
    void ShowReason();

    Reason reason = NothingFound;
};
