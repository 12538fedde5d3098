#include "kvcopyfilepage.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "kvappstatus.h"
#include "kvpushbutton.h"
#include "kvqtaskstatus.h"
#include "kvrekindowizardface.h"

KVCopyFilePage::KVCopyFilePage(QWidget* parent) : KVWizardPage(parent)
{
    titleLabel = new QLabel(this);
    titleLabel->setText(QStringLiteral("<B><font color=\"#000000\" size=4>") + QObject::tr("正在努力恢复文件</B>"));
    titleLabel->setFixedHeight(50);

    const QString initial = QStringLiteral("<font color=\"#000000\" size=3>") + QObject::tr("当前恢复的文件为");
    statusLabel = new QLabel(this);
    statusLabel->setFixedHeight(30);
    statusLabel->setText(initial);

    detailLabel = new QLabel(this);
    detailLabel->setFixedHeight(30);
    detailLabel->setText(initial);
    detailLabel->setWordWrap(true);
    detailLabel->setAlignment(Qt::AlignTop);

    progressBar = new QProgressBar(this);
    progressBar->setMinimum(0);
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
    connect(refreshTimer, SIGNAL(timeout()), this, SLOT(updateInfo()));

    taskStatus = new KVQTaskStatus(this);

    connect(nextButton, SIGNAL(clicked()), this, SLOT(next()));
    connect(backButton, SIGNAL(clicked()), this, SLOT(pre()));
}

int KVCopyFilePage::initializePage()
{
    g_AppStatus.StartRecoverThread(true);
    refreshTimer->start();
    return 0;
}

void KVCopyFilePage::updateInfo()
{
    QCoreApplication::processEvents();
    const QString elapsed = FormatElapsedText(tr("当前任务已耗时： %1:%2:%3"), taskStatus->GetElapsedSeconds());
    ShowTaskTexts(statusLabel, detailLabel, taskStatus->GetStatusText(), taskStatus->GetDetailText(), elapsed,
                  tables);

    ShowStepProgress(progressBar, [this] { return taskStatus->GetProgress(); });

    if (!g_AppStatus.IsRecoverFinished())
        return;
    repaint();
    g_AppStatus.StartRecoverThread(false);
    refreshTimer->stop();
    QMessageBox::information(this, tr("恭喜您"), tr("恢复完成"), QMessageBox::Ok);
    if (KVRekindoWizardFace* window = KVRekindoWizardFace::Of(this))
        window->SwitchToPage(window->ResultPage(), false);
    // A local path, not URL text: a folder name may hold '#' or '?'.
    QDesktopServices::openUrl(QUrl::fromLocalFile(g_AppStatus.GetTargetFolder()));
}

void KVCopyFilePage::next()
{
    QMessageBox::information(this, QString(), tr("这是数据恢复的最后一个步骤，请耐心等候恢复完成！"), QMessageBox::Ok);
}

void KVCopyFilePage::pre()
{
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, tr("警告"), tr("恢复尚未完成，现在返回上一步可能导致恢复结果不完整，是否仍要返回上一步？"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer == QMessageBox::No)
        return;
    g_AppStatus.RequestStop();
    if (KVRekindoWizardFace* window = KVRekindoWizardFace::Of(this))
        window->SwitchToPage(window->ResultPage(), false);
}
