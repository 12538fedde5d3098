/*
 * Polls a running scan from the GUI thread and chooses the page that follows it. initializePage
 * starts the worker and the refresh timer; each tick of updateInfo copies the task status into the
 * labels, bar and stop button. Once g_AppStatus reports the scan finished, that tick stops the
 * timer and switches to the result page or the nothing-found page. stopScanning merely asks the
 * worker to end, so a stopped scan leaves through updateInfo as well, with stopAsked telling it
 * why nothing was found.
 */
#include "kvscanningpage.h"

#include "kvnofilepage.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "kvappstatus.h"
#include "kvpushbutton.h"
#include "kvqtaskstatus.h"
#include "kvrekindowizardface.h"
#include "kvusrinfo.h"

KVScanningPage::KVScanningPage(QWidget* parent) : KVWizardPage(parent)
{
    titleLabel = new QLabel(this);
    titleLabel->setText(QStringLiteral("<B><font color=\"#000000\" size=4>") + QObject::tr("正在努力搜索文件</B>"));
    titleLabel->setFixedHeight(50);

    // Empty until the scan names its step and file: the step, and below it
    // the time spent; the file on two lines at most.
    statusLabel = new QLabel(this);
    // Fixed heights keep the bar and the labels in place while texts of one or two lines come and
    // go.
    statusLabel->setFixedHeight(TwoLineHeight(statusLabel));

    detailLabel = new QLabel(this);
    detailLabel->setFixedHeight(TwoLineHeight(detailLabel));
    detailLabel->setWordWrap(true);
    detailLabel->setAlignment(Qt::AlignTop);

    phoneTipLabel = new QLabel(this);
    phoneTipLabel->setFixedHeight(50);
    phoneTipLabel->setAlignment(Qt::AlignTop);
    phoneTipLabel->setWordWrap(true);
    phoneTipLabel->setOpenExternalLinks(true);

    progressBar = new QProgressBar(this);
    // Equal limits of 0 make Qt draw a busy bar without a percentage.
    progressBar->setMinimum(0);
    progressBar->setMaximum(0);
    progressBar->setTextVisible(false);

    contactLabel = new QLabel(this);
    contactLabel->setOpenExternalLinks(true);
    contactLabel->setText(
        tr("<a href=\"%1/software/contact/\"><B><font color=\"#2222bb\"> 如需帮助，请联系我们获得7*24协助").arg(g_SiteUrl));

    stopButton = new KVPushButton(this);
    stopButton->SetStatePixmap(QPixmap(g_AppStatus.GetImagePath() + QStringLiteral("stop.png")));

    auto* column = new QVBoxLayout;
    column->addStretch(1);
    column->addWidget(statusLabel);
    column->addWidget(progressBar);
    column->addStretch(2);
    column->addWidget(detailLabel);
    column->addStretch(2);
    column->addWidget(phoneTipLabel);
    column->addStretch(1);
    auto* middleRow = new QHBoxLayout;
    middleRow->addSpacing(40);
    middleRow->addLayout(column);
    middleRow->addSpacing(40);
    auto* bottomRow = new QHBoxLayout;
    bottomRow->addWidget(contactLabel);
    bottomRow->addStretch(1);
    bottomRow->addWidget(stopButton);
    bottomRow->addSpacing(50);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(titleLabel);
    layout->addLayout(middleRow);
    layout->addLayout(bottomRow);

    refreshTimer = new QTimer(this);
    // A tick itself sleeps 200 ms, so two polls lie at least that far apart despite the shorter
    // interval.
    refreshTimer->setInterval(50);
    refreshTimer->setSingleShot(false);
    connect(refreshTimer, SIGNAL(timeout()), this, SLOT(updateInfo()));

    taskStatus = new KVQTaskStatus(this);

    connect(stopButton, SIGNAL(clicked()), this, SLOT(stopScanning()));
}

int KVScanningPage::initializePage()
{
    // The page is reused for later scans; a flag left from an earlier stop would give the next
    // empty scan the wrong reason.
    stopAsked = false;
    g_AppStatus.StartScanThread(true);
    refreshTimer->start();
    return 0;
}

void KVScanningPage::updateInfo()
{
    // The sleep below blocks the GUI thread, so waiting clicks and repaints are handled first;
    // without this the window would feel stuck.
    QCoreApplication::processEvents();
    const int seconds = taskStatus->GetElapsedSeconds();
    // Leaves the processor to the scan between two polls.
    QThread::msleep(200);
    const QString elapsed = FormatElapsedText(tr("当前任务已耗时： %1:%2:%3"), seconds);

    if (taskStatus->IsStoppable()) {
        stopButton->SetButtonEnabled(true);
        // The tip of a step that could not be stopped must not outlive it.
        stopButton->setToolTip(tr("中断扫描：结束当前步骤，显示已找到的文件"));
    } else {
        stopButton->SetButtonEnabled(false);
        stopButton->setToolTip(tr("当前进程无法中断，请耐心等候!"));
    }

    ShowTaskTexts(statusLabel, detailLabel, taskStatus->GetStatusText(), taskStatus->GetDetailText(), elapsed,
                  tables);

    phoneTipLabel->setText(tr("如果您试图恢复智能手机中的数据，为了保证更好的恢复效果，请 <a "
                              "href=\"%1/software/phone\"><B><font color=\"#2222bb\">下载</font></B></a> "
                              "我们专门为智能手机定制开发的手机数据恢复软件")
                               .arg(g_SiteUrl));
    phoneTipLabel->show();

    ShowStepProgress(progressBar, [this] { return taskStatus->GetProgress(); });

    if (!g_AppStatus.IsScanFinished())
        return;
    g_AppStatus.StartScanThread(false);
    // Without this, a later tick could come through here again and switch the page a second time.
    refreshTimer->stop();
    KVRekindoWizardFace* window = KVRekindoWizardFace::Of(this);
    if (window == nullptr)
        return;
    // Loops over a copy, as the switch lets the result page prepare itself while the loop still
    // stands on an element. One filled tree is enough: with a null, an empty and a filled tree,
    // the third opens the result page.
    const KVDirTreeList trees = g_AppStatus.dirTreeList;
    for (const auto& tree : trees) {
        if (tree && !tree->IsEmpty()) {
            window->SwitchToPage(window->ResultPage(), true);
            return;
        }
    }
    // These two modes open the result page even with no tree found, so the reasons below concern
    // the other modes.
    const int type = g_AppStatus.GetRecoveryType();
    if (type == KVAppStatus::DeepRecovery || type == KVAppStatus::USBRecovery) {
        window->SwitchToPage(window->ResultPage(), true);
        return;
    }
    // The page says what happened.
    const ScanOutcome outcome = g_AppStatus.scanResult.outcome;
    // The first match wins, from the most to the least specific cause. A stopped scan reads
    // Stopped whatever its outcome; a recycle-bin scan with damaged records reads RecordsDamaged,
    // and NothingInRecycleBins only when neither outcome applies. An undelete with none of these
    // keeps NothingFound.
    KVNoFilePage::Reason reason = KVNoFilePage::NothingFound;
    if (stopAsked)
        reason = KVNoFilePage::Stopped;
    else if (type == KVAppStatus::PartRecovery)
        reason = KVNoFilePage::NoLostPartition;
    else if (outcome == ScanOutcome::NoFileSystem)
        reason = KVNoFilePage::NoFileSystem;
    else if (outcome == ScanOutcome::RecordsDamaged)
        reason = KVNoFilePage::RecordsDamaged;
    else if (type == KVAppStatus::RecbinRecovery)
        reason = KVNoFilePage::NothingInRecycleBins;
    // Set before the switch, because the switch with init true runs the page's own preparation.
    window->NoFilePage()->SetReason(reason);
    window->SwitchToPage(window->NoFilePage(), true);
}

void KVScanningPage::stopScanning()
{
    // No is the default button, so a stray Enter lets the scan go on.
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, tr("警告"), tr("现在中断扫描会导致无法扫描出所有丢失的文件，会影响最终恢复效果。<br>您确定要中断扫描吗？"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer == QMessageBox::No)
        return;
    // Evaluated after the answer, since the scan can end while the question is open. In that case
    // the flag stays false and an empty result is not blamed on the user.
    stopAsked = g_AppStatus.IsScanStarted() && !g_AppStatus.IsScanFinished();
    g_AppStatus.RequestStop();
    g_UsrInfo.SendStatistics(tr("用户点击中断扫描"));
}
