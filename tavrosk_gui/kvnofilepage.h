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
};
