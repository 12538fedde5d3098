/*
 * Starts the copy of the checked files and follows it from the GUI thread to its end. Showing the
 * page resets its texts, starts the recover thread and then a 20 ms timer, whose ticks refresh the
 * step, file and progress. The tick that finds the copy finished takes the result, stops the
 * timer, announces the outcome, returns to the result page and opens the target folder. A stop
 * confirmed by the user is remembered in stopAsked until that tick, which counts it as an
 * interruption.
 */
#include "kvcopyfilepage.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cerrno>
#include <system_error>

#include "kvappstatus.h"
#include "kvpushbutton.h"
#include "kvqtaskstatus.h"
#include "kvrekindowizardface.h"

KVCopyFilePage::KVCopyFilePage(QWidget* parent) : KVWizardPage(parent)
{
    titleLabel = new QLabel(this);
    SetTitle(QObject::tr("正在努力恢复文件</B>"));
    titleLabel->setFixedHeight(50);

    // Empty until the copy names its step and file: the step, and below it
    // the time spent; the file on two lines at most.
    statusLabel = new QLabel(this);
    // Fixed heights keep the rest of the page from shifting as the texts change length.
    statusLabel->setFixedHeight(TwoLineHeight(statusLabel));

    detailLabel = new QLabel(this);
    detailLabel->setFixedHeight(TwoLineHeight(detailLabel));
    detailLabel->setWordWrap(true);
    detailLabel->setAlignment(Qt::AlignTop);

    progressBar = new QProgressBar(this);
    progressBar->setMinimum(0);
    // With minimum and maximum both 0, Qt draws a busy indicator instead of a percentage.
    progressBar->setMaximum(0);
    progressBar->setTextVisible(false);

    const QString images = g_AppStatus.GetImagePath();
    nextButton = new KVPushButton(this);
    nextButton->SetStatePixmap(QPixmap(images + QStringLiteral("next.png")));
    backButton = new KVPushButton(this);
    backButton->SetStatePixmap(QPixmap(images + QStringLiteral("pre.png")));

    auto* column = new QVBoxLayout;
    column->addStretch(1);
    column->addWidget(statusLabel);
    column->addWidget(progressBar);
    column->addStretch(2);
    column->addWidget(detailLabel);
    column->addStretch(2);
    auto* middleRow = new QHBoxLayout;
    middleRow->addSpacing(40);
    middleRow->addLayout(column);
    middleRow->addSpacing(40);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch(1);
    buttonRow->addWidget(backButton);
    buttonRow->addWidget(nextButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(titleLabel);
    layout->addLayout(middleRow);
    layout->addLayout(buttonRow);

    refreshTimer = new QTimer(this);
    refreshTimer->setInterval(20);
    refreshTimer->setSingleShot(false);
    // The string form of connect is checked only at run time: a renamed slot still compiles, but
    // its signal no longer arrives.
    connect(refreshTimer, SIGNAL(timeout()), this, SLOT(updateInfo()));

    taskStatus = new KVQTaskStatus(this);

    connect(nextButton, SIGNAL(clicked()), this, SLOT(next()));
    connect(backButton, SIGNAL(clicked()), this, SLOT(pre()));
}

int KVCopyFilePage::initializePage()
{
    SetTitle(QObject::tr("正在努力恢复文件</B>"));
    statusLabel->clear();
    detailLabel->clear();
    // A stop left over from an earlier run would make this copy end as interrupted.
    stopAsked = false;
    // Started before the timer, so that the first tick already asks about this copy and not the
    // one before.
    g_AppStatus.StartRecoverThread(true);
    refreshTimer->start();
    return 0;
}

void KVCopyFilePage::updateInfo()
{
    // Delivers pending events, clicks included, so pre() and its question can run inside this
    // call.
    QCoreApplication::processEvents();
    const QString elapsed = FormatElapsedText(tr("当前任务已耗时： %1:%2:%3"), taskStatus->GetElapsedSeconds());
    ShowTaskTexts(statusLabel, detailLabel, taskStatus->GetStatusText(), taskStatus->GetDetailText(), elapsed,
                  tables);

    ShowStepProgress(progressBar, [this] { return taskStatus->GetProgress(); });

    // While the copy runs, each tick ends here; the rest handles its end.
    if (!g_AppStatus.IsRecoverFinished())
        return;
    // Draws the final texts and progress at once, before a message box covers the page.
    repaint();
    // A copy, not a reference: the stop flag is merged into it below, and the thread's own result
    // stays as it is.
    KVCopyResult result = g_AppStatus.GetCopyResult();
    // A stop that came after the last chunk still ends an interrupted copy.
    result.stopped = result.stopped || stopAsked;
    stopAsked = false;
    g_AppStatus.StartRecoverThread(false);
    // Must come before the message boxes: they run their own event loop, in which further ticks
    // would announce the same end again.
    refreshTimer->stop();
    // The page no longer says it is recovering once the copy has ended; only
    // a copy of whole files is congratulated on.
    if (KVRecoverThread::IsComplete(result)) {
        SetTitle(tr("恢复完成") + QStringLiteral("</B>"));
        QMessageBox::information(this, tr("恭喜您"), tr("恢复完成"), QMessageBox::Ok);
    } else if (KVRecoverThread::IsDone(result)) {
        SetTitle(tr("文件已复制，但有些文件不完整") + QStringLiteral("</B>"));
        QMessageBox::warning(this, tr("文件已复制"), ResultText(result), QMessageBox::Ok);
    } else {
        SetTitle(tr("恢复未完成") + QStringLiteral("</B>"));
        QMessageBox::warning(this, tr("恢复未完成"), ResultText(result), QMessageBox::Ok);
    }
    if (KVRekindoWizardFace* window = KVRekindoWizardFace::Of(this))
        window->SwitchToPage(window->ResultPage(), false);
    // A refused or read-only target has no folder to show.
    const QString target = g_AppStatus.GetTargetFolder();
    if (QFileInfo(target).isDir()) {
        // A local path, not URL text: a folder name may hold '#' or '?'.
        QDesktopServices::openUrl(QUrl::fromLocalFile(target));
    }
}

void KVCopyFilePage::SetTitle(const QString& text)
{
    titleLabel->setText(QStringLiteral("<B><font color=\"#000000\" size=4>") + text);
}

// Builds the text in two parts: one leading reason, then the counts per outcome.
QString KVCopyFilePage::ResultText(const KVCopyResult& result)
{
    QString text;
    // The first matching reason wins. A copy with both an error of ENOSPC and a stop is reported
    // as a full target, not as an interruption.
    if (result.onSource) {
        text = tr("选择存放恢复数据的位置不能与数据丢失前所在位置有重合，否则可能导致数据二次损坏，请重新选择存放路径!");
    } else if (result.error != 0) {
        text = tr("目标位置无法继续写入：%1。").arg(ErrorCause(result.error));
    } else if (result.stopped) {
        text = tr("恢复已中断。");
    } else if (KVRecoverThread::IsDone(result)) {
        text = tr("选中的文件都已复制，但有些文件不完整：它们的内容可能不是原来的，使用前请先检查。");
    } else {
        text = tr("部分文件未能完整恢复。");
    }
    // Only the files judged whole are called recovered whole; the others are
    // counted under the worst reason each has.
    text += QStringLiteral("\n\n") + tr("完整恢复：%1 个文件").arg(result.copied);
    // Pairs each count with its line, in the order shown; a new outcome needs a row here to be
    // reported.
    const struct {
        uint64_t count;
        QString line;
    } others[] = {
        {result.overwritten, tr("已复制，但已被其他文件覆盖：%1 个文件")},
        {result.guessed, tr("已复制，但后面的部分是推测的：%1 个文件")},
        {result.damaged, tr("已复制，但已损坏（格式检查未通过）：%1 个文件")},
        {result.partial, tr("部分恢复（无法读取的部分以零填充，或短于原大小）：%1 个文件")},
        {result.failed, tr("恢复失败：%1 个文件")},
        {result.notTried, tr("目标位置无法再写入，未复制：%1 个文件")},
        {result.skipped, tr("因中断未恢复：%1 个文件")},
    };
    // Zero counts are left out. With 12 files copied whole, 2 damaged and the rest 0, the text has
    // the line for 12, which is shown even at 0, and one for 2.
    for (const auto& other : others)
        if (other.count != 0)
            text += QStringLiteral("\n") + other.line.arg(other.count);
    if (result.unreadableSectors != 0)
        text += QStringLiteral("\n\n") + tr("源磁盘上有 %1 个扇区无法读取，其内容以零代替。").arg(result.unreadableSectors);
    return text;
}

QString KVCopyFilePage::ErrorCause(int error)
{
    switch (error) {
    case ENOSPC:
        return tr("目标分区没有剩余空间");
    case EDQUOT:
        return tr("超出了磁盘配额");
    case EROFS:
        return tr("目标分区是只读的");
    // Both codes come down to missing permission for the user, so they share a text.
    case EACCES:
    case EPERM:
        return tr("没有写入权限");
    case EIO:
        return tr("目标设备读写出错");
    case ENOTDIR:
        return tr("路径中有一项不是文件夹");
    case EEXIST:
        return tr("已有同名的文件");
    case ENAMETOOLONG:
        return tr("路径太长");
    default:
        // Any other code is shown as its number with the system's own message, so it can still be
        // looked up.
        return tr("错误代码 %1（%2）").arg(error).arg(QString::fromStdString(std::generic_category().message(error)));
    }
}

// Does not leave the page; the move to the result page comes from updateInfo or pre().
void KVCopyFilePage::next()
{
    QMessageBox::information(this, QString(), tr("这是数据恢复的最后一个步骤，请耐心等候恢复完成！"), QMessageBox::Ok);
}

bool KVCopyFilePage::ConfirmStop(const QString& question)
{
    // The end of the copy waits until the question is answered.
    const bool polling = refreshTimer->isActive();
    refreshTimer->stop();
    const QMessageBox::StandardButton answer =
        QMessageBox::question(this, tr("警告"), question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    // The copy may have finished while the question was open. No stop is recorded then, and the
    // next tick announces the result as it stands.
    if (answer == QMessageBox::Yes && g_AppStatus.IsRecoverStarted() && !g_AppStatus.IsRecoverFinished()) {
        stopAsked = true;
        g_AppStatus.RequestStop();
    }
    // Restarted only if it was running: otherwise a tick could announce the end of a copy already
    // dealt with.
    if (polling)
        refreshTimer->start();
    // Reports the answer, not whether a stop was requested, so Yes lets the caller leave even when
    // the copy had already ended.
    return answer == QMessageBox::Yes;
}

void KVCopyFilePage::pre()
{
    if (!ConfirmStop(tr("恢复尚未完成，现在返回上一步可能导致恢复结果不完整，是否仍要返回上一步？")))
        return;
    // Leaves at once without waiting for the thread; the timer still runs, and updateInfo
    // announces the end over the result page.
    if (KVRekindoWizardFace* window = KVRekindoWizardFace::Of(this))
        window->SwitchToPage(window->ResultPage(), false);
}
