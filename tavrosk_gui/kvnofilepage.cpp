/*
 * Builds the page for a scan without results and sends the user on from it. The constructor
 * creates the widgets once; afterwards only the message label changes, driven by `reason`. A
 * caller sets the reason first, then initializePage shows it and puts the default back. The three
 * buttons lead to other pages through the wizard window that KVRekindoWizardFace::Of finds for
 * this page, and do not switch if it finds none.
 */
#include "kvnofilepage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "kvappstatus.h"
#include "kvpushbutton.h"
#include "kvrekindowizardface.h"

KVNoFilePage::KVNoFilePage(QWidget* parent) : KVWizardPage(parent)
{
    const QString images = g_AppStatus.GetImagePath();
    deepButton = new KVPushButton(this);
    deepButton->SetStatePixmap(QPixmap(images + QStringLiteral("deeprec.png")));

    pictureLabel = new QLabel(this);
    pictureLabel->setPixmap(QPixmap(g_AppStatus.GetProtectedImagePath() + QStringLiteral("nofile.png")));

    messageLabel = new QLabel(this);
    // The reasons are longer than the page is wide in Chinese: they wrap.
    messageLabel->setWordWrap(true);

    suggestionLabel = new QLabel(tr("<br>您还可以试试：<br>"), this);
    auto* suggestionRow = new QHBoxLayout;
    suggestionRow->setSpacing(6);  // its own: the column around it keeps none
    suggestionRow->addWidget(suggestionLabel);
    suggestionRow->addWidget(deepButton);
    suggestionRow->addStretch(1);
    // SIGNAL and SLOT are matched by name at run time: renaming the slot still compiles, but the
    // button then does nothing.
    connect(deepButton, SIGNAL(clicked()), this, SLOT(StartDeepRecovery()));

    explanationLabel = new QLabel(tr("<br>此功能有较大概率能够发现数据，但扫描时间可能较长。<br>"), this);
    explanationLabel->setWordWrap(true);

    // The texts' own leading and trailing empty lines part them: no further
    // spacing, so that a reason wrapped onto two lines still fits the page.
    auto* column = new QVBoxLayout;
    // The side margins belong to the column alone, so the bottom row can use the full width of the
    // page's layout.
    column->setContentsMargins(50, 0, 50, 0);
    column->setSpacing(0);
    column->addWidget(pictureLabel);
    column->addWidget(messageLabel);
    column->addLayout(suggestionRow);
    column->addWidget(explanationLabel);

    contactLabel = new QLabel(this);
    // The site's address is filled in after translation, so every translated text has to keep its
    // %1.
    contactLabel->setText(
        tr("<a href=\"%1/software/contact/\"><B><font color=\"#2222bb\"> 如需帮助，请联系我们获得7*24协助").arg(g_SiteUrl));
    // Lets the label open the link itself, so no slot for linkActivated is needed.
    contactLabel->setOpenExternalLinks(true);

    finishButton = new KVPushButton(this);
    finishButton->SetStatePixmap(QPixmap(images + QStringLiteral("finish.png")));
    backButton = new KVPushButton(this);
    backButton->SetStatePixmap(QPixmap(images + QStringLiteral("pre.png")));
    connect(backButton, SIGNAL(clicked()), this, SLOT(Pre()));
    connect(finishButton, SIGNAL(clicked()), this, SLOT(Next()));

    auto* bottomRow = new QHBoxLayout;
    bottomRow->addSpacing(10);
    bottomRow->addWidget(contactLabel);
    bottomRow->addStretch(1);
    bottomRow->addWidget(backButton);
    bottomRow->addWidget(finishButton);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(column);
    layout->addLayout(bottomRow);
    // Gives the label a text before the page is first initialised; `reason` still has its default
    // here.
    ShowReason();
}

// SetReason has to come before this call, once for each visit. Afterwards GetReason gives
// NothingFound even though the label still shows, say, the text for Stopped.
int KVNoFilePage::initializePage()
{
    ShowReason();
    // The next scan that finds nothing says its own reason.
    reason = NothingFound;
    return 0;
}

void KVNoFilePage::ShowReason()
{
    switch (reason) {
    case Stopped:
        messageLabel->setText(tr("<br>扫描已被中断，中断前未扫描到可恢复文件。<br>"));
        break;
    case NoLostPartition:
        messageLabel->setText(tr("<br>未能在此磁盘上找到丢失的分区。<br>"));
        break;
    case NothingInRecycleBins:
        messageLabel->setText(tr("<br>回收站中未找到文件：分区上没有回收站，或回收站已被清空。<br>"));
        break;
    case NoFileSystem:
        messageLabel->setText(
            tr("<br>此分区上没有可读取的文件系统：分区可能未格式化、引导扇区已损坏，或文件系统类型不受支持。<br>"));
        break;
    case RecordsDamaged:
        messageLabel->setText(tr("<br>当前路径下未能扫描到可恢复文件：扫描中发现部分文件目录信息已经被破坏。<br>"));
        break;
    // NothingFound lands here, and so would a new Reason without a case of its own.
    default:
        messageLabel->setText(tr("<br>已读取此分区的文件系统，但其中未找到已删除或丢失的文件。<br>"));
        break;
    }
}

void KVNoFilePage::StartDeepRecovery()
{
    // The disk or partition of the scan that found nothing stays chosen.
    g_AppStatus.SetRecoveryType(KVAppStatus::DeepRecovery);
    if (KVRekindoWizardFace* window = KVRekindoWizardFace::Of(this))
        window->SwitchToPage(window->ScanningPage(), true);
}

void KVNoFilePage::Pre()
{
    if (KVRekindoWizardFace* window = KVRekindoWizardFace::Of(this))
        window->SwitchToPage(window->ModePage(), true);
}

// Finish leads to the mode page just as Back does, so the wizard stays open for another scan.
void KVNoFilePage::Next()
{
    if (KVRekindoWizardFace* window = KVRekindoWizardFace::Of(this))
        window->SwitchToPage(window->ModePage(), true);
}
