/*
 * Lays out the picture buttons in two rows under a heading and turns a click into the start of a
 * recovery mode. Each button's clicked signal runs its own slot, and the slots differ only in the
 * event text, the mode and the device flag they pass to Choose. Choose reports the event, stores
 * the mode in g_AppStatus and moves the wizard on. Later pages learn the mode from g_AppStatus, as
 * the result page does when it picks its view, so it is stored before the switch.
 */
#include "kvrecoverymodepage.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "kvappstatus.h"
#include "kvpushbutton.h"
#include "kvrekindowizardface.h"
#include "kvusrinfo.h"

namespace {

// The page becomes the button's Qt parent and deletes it; callers just keep the pointer.
KVPushButton* MakeModeButton(QWidget* page, const QString& image, const QString& tooltip)
{
    auto* button = new KVPushButton(page);
    button->SetStatePixmap(QPixmap(g_AppStatus.GetImagePath() + image));
    button->setAttribute(Qt::WA_MouseTracking);
    // Comes after SetStatePixmap, which sets the minimum size from the picture: the fixed size
    // replaces that minimum, so the buttons are equal whatever the pictures measure.
    button->setFixedSize(139, 109);
    button->setToolTip(tooltip);
    return button;
}

}  // namespace

KVRecoveryModePage::KVRecoveryModePage(QWidget* parent) : KVWizardPage(parent)
{
    headerLabel = new QLabel(this);
    headerLabel->setWordWrap(true);
    // One rich text string made of separately translated pieces. The bold tag opened here is
    // closed inside the last translated piece, so a translation has to keep that tag.
    headerLabel->setText(QStringLiteral("<B><font color=\"#000000\"><font size=4>") +
                         QObject::tr("请选择您遇到的问题") +
                         QStringLiteral("<font color=\"#ff0000\"><font size=4>") +
                         QObject::tr("(鼠标停留在功能按钮可查看详情)</B>"));
    headerLabel->setFixedHeight(40);

    // The tooltips are rich text, and their breaks and bullets are part of the strings passed to
    // tr(): changing one changes the key its translation is found by.
    deleteButton = MakeModeButton(this, QStringLiteral("delete.png"),
                                  tr("恢复被永久删除的文件或者目录 <br> <br> ") + tr("&bull; 可以只恢复指定分区的文件 <br> ") +
                                      tr("&bull; 支持恢复原来的文件名 <br> ") + tr("&bull; 恢复后保持原有目录结构"));
    formatButton = MakeModeButton(this, QStringLiteral("format.png"),
                                  tr("恢复格式化前硬盘中的文件,<br>可解决以下问题") + tr("<br><br>&bull;重装系统时格式化磁盘") +
                                      tr("<br>&bull;磁盘文件全部异常消失") + tr("<br>&bull;磁盘文件变成奇怪文件名") +
                                      tr("<br>&bull;文件夹双击提示错误"));
    usbButton = MakeModeButton(this, QStringLiteral("uphone.png"),
                               tr("应急抢救U盘中的文件, 支持:") + tr("<br><br>&bull;U盘") + tr("<br>&bull;手机存储卡") +
                                   tr("<br>&bull;相机存储卡") + tr("<br>&bull;提示未格式化的设备") +
                                   tr("<br>&bull;除硬盘损坏所有情况的数据恢复"));
    recbinButton = MakeModeButton(this, QStringLiteral("recybin.png"),
                                  tr("恢复回收站已清空的文件") + tr("<br><br>&bull;自动分析回收站所在路径") +
                                      tr("<br>&bull;支持恢复原来的文件名(限win8.1,win8,win7,vista系统)") +
                                      tr("<br>&bull;xp回收站文件会被改名，但后缀不变"));
    partButton = MakeModeButton(this, QStringLiteral("part.png"),
                                tr("抢救丢失分区中的文件名,有效恢复:") + tr("<br><br>&bull;误删除分区和重新分区后分区丢失") +
                                    tr("<br>&bull;分区无法打开，并提示格式化") + tr("<br>&bull;系统误ghost，导致原来的分区丢失") +
                                    tr("<br>&bull;双击分区提示需要格式化"));
    deepButton = MakeModeButton(this, QStringLiteral("deep.png"),
                                tr("用万能恢复功能应急抢救文档、视频、图片等常用数据") + tr("<br><br>&bull;深度分析丢失文件所在硬盘") +
                                    tr("<br>&bull;文件系统损坏也可恢复") + tr("<br>&bull;只要数据还存在就能恢复") +
                                    tr("<br>&bull;不支持恢复原来的文件名") + tr("<br>&bull;当其它方法恢复失败，推荐使用此功能"));

    auto* headerRow = new QHBoxLayout;
    headerRow->addSpacing(50);
    headerRow->addWidget(headerLabel, 1);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(60);
    grid->setVerticalSpacing(40);
    grid->addWidget(deleteButton, 0, 0);
    grid->addWidget(formatButton, 0, 1);
    grid->addWidget(usbButton, 0, 2);
    grid->addWidget(recbinButton, 1, 0);
    grid->addWidget(partButton, 1, 1);
    grid->addWidget(deepButton, 1, 2);

    auto* gridRow = new QHBoxLayout;
    // Equal stretches on both sides keep the grid centred when the window grows.
    gridRow->addStretch(1);
    gridRow->addLayout(grid);
    gridRow->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(headerRow);
    layout->addLayout(gridRow);

    // These connections are matched by name at run time: a renamed slot still compiles, but its
    // button then does nothing except log a warning.
    connect(deleteButton, SIGNAL(clicked()), this, SLOT(selectUndelete()));
    connect(formatButton, SIGNAL(clicked()), this, SLOT(selectUnformat()));
    connect(usbButton, SIGNAL(clicked()), this, SLOT(selectUSBRecovery()));
    connect(recbinButton, SIGNAL(clicked()), this, SLOT(selectRecbinRecovery()));
    connect(partButton, SIGNAL(clicked()), this, SLOT(selectPartRecovery()));
    connect(deepButton, SIGNAL(clicked()), this, SLOT(selectDeepRecovery()));
}

void KVRecoveryModePage::Choose(const QString& event, int type, bool needsDevice)
{
    g_UsrInfo.SendStatistics(event);
    g_AppStatus.SetRecoveryType(type);
    // With no wizard window around the page, the event and the mode are still recorded and just
    // the page change is left out. The cast gives both branches of the choice the common type
    // KVWizardPage*.
    if (KVRekindoWizardFace* window = KVRekindoWizardFace::Of(this))
        window->SwitchToPage(needsDevice ? static_cast<KVWizardPage*>(window->DevicePage()) : window->ScanningPage(),
                             true);
}

void KVRecoveryModePage::selectUndelete()
{
    Choose(tr("启动删除恢复"), KVAppStatus::Undelete, true);
}

void KVRecoveryModePage::selectUnformat()
{
    Choose(tr("启动格式化恢复"), KVAppStatus::Unformat, true);
}

void KVRecoveryModePage::selectPartRecovery()
{
    Choose(tr("启动分区恢复"), KVAppStatus::PartRecovery, true);
}

void KVRecoveryModePage::selectDeepRecovery()
{
    Choose(tr("启动深度恢复"), KVAppStatus::DeepRecovery, true);
}

void KVRecoveryModePage::selectUSBRecovery()
{
    Choose(tr("启动移动设备恢复"), KVAppStatus::USBRecovery, true);
}

void KVRecoveryModePage::selectRecbinRecovery()
{
    // The recycle-bin scan covers every fixed partition: no device to choose.
    Choose(tr("启动回收站恢复"), KVAppStatus::RecbinRecovery, false);
}
