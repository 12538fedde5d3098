// Runs the copy of the checked files: starts the recover thread when shown
// and polls its progress until it has finished.
#pragma once

#include "kvdirtree.h"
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

    // The end of a copy that did not take every checked file whole: what
    // ended it, or that every file was copied but not all whole; then the
    // files recovered whole and, when there are any, those copied but
    // overwritten, guessed or damaged, copied in part, failed, not copied
    // because the target took no more and not copied because of a stop.
    static QString ResultText(const KVCopyResult& result);
    // Why a target takes no more, in the user's words (an errno value).
    static QString ErrorCause(int error);

    // Asks `question` (Yes or No) while the copy runs, with no end of the
    // copy announced over it. Yes asks the copy to stop: it ends within a
    // chunk, leaving no part of the file it was writing, and its end is
    // announced as an interruption, never as a completion. True on Yes.
    bool ConfirmStop(const QString& question);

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
    // The page's heading, in its markup (the text closes the bold).
    void SetTitle(const QString& text);

    KVLineTables tables;
    // The user stopped the copy that runs.
    bool stopAsked = false;
};
