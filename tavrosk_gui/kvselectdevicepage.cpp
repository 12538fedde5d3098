/*
 * Shows the devices found by KVDeviceList in a table and starts the scan of the chosen one.
 * initializePage refreshes the entries and fills the table so that row i always shows
 * entries.at(i). Moving the current cell, by the user or by the filling itself, goes through
 * selectChanged, which remembers the row and passes it to the device list. next() checks that
 * choice and switches to the scanning page, whose preparation starts the scan; pre() returns to
 * the mode page.
 */
#include "kvselectdevicepage.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include "kvappstatus.h"
#include "kvdevicelist.h"
#include "kvfiletypeicon.h"
#include "kvpushbutton.h"
#include "kvrekindowizardface.h"
#include "kvusrinfo.h"

QIcon GetDeviceIcon(const KVDeviceEntry& entry)
{
    if (entry.kind == 1)
        return FileIconProvider().icon(QFileIconProvider::Drive);
    // The folder is itself a translatable text, so a loaded translation may point to other
    // pictures. Untranslated, the result is ":/images/public/harddisk.png".
    return QIcon(QCoreApplication::translate("KVAppStatus", ":/images/public/") + QStringLiteral("harddisk.png"));
}

KVSelectDevicePage::KVSelectDevicePage(QWidget* parent) : KVWizardPage(parent)
{
    setMouseTracking(true);

    titleLabel = new QLabel(this);
    titleLabel->setText(QStringLiteral("<B><font color=\"#000000\"><font size=4>") +
                        QObject::tr("选择要恢复的文件所在位置:</B>"));
    // At least 20 pixels, and never less than the heading's font needs.
    titleLabel->setFixedHeight(qMax(20, titleLabel->sizeHint().height()));

    deviceTable = new QTableWidget(this);
    deviceTable->setMouseTracking(true);
    deviceTable->setColumnCount(4);
    deviceTable->setHorizontalHeaderLabels({tr("设备"), tr("驱动号"), tr("描述"), tr("大小")});
    // Each column as wide as its heading and its texts (paths are long): a
    // table wider than the page scrolls instead of cutting them.
    deviceTable->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    deviceTable->horizontalHeader()->setStretchLastSection(true);
    deviceTable->setShowGrid(false);
    // An image's partitions differ only in their ends ("#1", "#5").
    deviceTable->setTextElideMode(Qt::ElideMiddle);

    contactLabel = new QLabel(this);
    contactLabel->setOpenExternalLinks(true);
    contactLabel->setText(
        tr("<a href=\"%1/software/contact/\"><B><font color=\"#2222bb\"> 如需帮助，请联系我们获得7*24协助").arg(g_SiteUrl));

    const QString images = g_AppStatus.GetImagePath();
    nextButton = new KVPushButton(this);
    nextButton->SetStatePixmap(QPixmap(images + QStringLiteral("next.png")));
    backButton = new KVPushButton(this);
    backButton->SetStatePixmap(QPixmap(images + QStringLiteral("pre.png")));

    auto* titleRow = new QHBoxLayout;
    titleRow->addSpacing(0);
    titleRow->addWidget(titleLabel, 1);
    auto* bottomRow = new QHBoxLayout;
    bottomRow->addWidget(contactLabel);
    bottomRow->addStretch(1);
    bottomRow->addWidget(backButton);
    bottomRow->addWidget(nextButton);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(titleRow);
    layout->addWidget(deviceTable);
    layout->addLayout(bottomRow);

    connect(deviceTable, SIGNAL(currentCellChanged(int, int, int, int)), this,
            SLOT(selectChanged(int, int, int, int)));
    connect(nextButton, SIGNAL(clicked()), this, SLOT(next()));
    connect(backButton, SIGNAL(clicked()), this, SLOT(pre()));

    // Created after the signals are connected, which works because the table has no rows yet and
    // so no cell change can reach selectChanged before this.
    deviceList = new KVDeviceList(this);
    selectedRow = -1;
}

int KVSelectDevicePage::initializePage()
{
    // Refreshed before the table is resized: removing rows can move the current cell, and
    // selectChanged must then check the row against the new entries.
    entries = deviceList->Refresh();
    if (entries.isEmpty()) {
        // The device list has asked its own question in this mode.
        if (g_AppStatus.GetRecoveryType() != KVAppStatus::USBRecovery)
            QMessageBox::warning(this, QString(), tr("没有检测到设备！"), QMessageBox::Ok);
        // This switch runs inside the one that called initializePage. The mode page is shown
        // without preparing itself again, and the -1 below makes the outer switch give up instead
        // of covering it.
        if (KVRekindoWizardFace* window = KVRekindoWizardFace::Of(this))
            window->SwitchToPage(window->ModePage(), false);
        return -1;
    }

    // Leaving out the editable flag makes the cells read-only.
    const Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    deviceTable->setRowCount(entries.size());
    for (int i = 0; i < entries.size(); ++i) {
        const KVDeviceEntry& entry = *entries.at(i);
        auto* device = new QTableWidgetItem(GetDeviceIcon(entry), entry.deviceText);
        device->setFlags(flags);
        // The table owns its items and deletes the one it replaces, so refilling on each visit
        // leaks nothing.
        deviceTable->setItem(i, 0, device);
        // Moves the current cell without selecting, which calls selectChanged whenever the cell
        // changes. On a first filling with three devices it runs for rows 0, 1 and 2, and
        // selectRow below brings it back to 0.
        deviceTable->setCurrentCell(i, 0, QItemSelectionModel::Rows);
        const QString texts[] = {entry.driveText, entry.description, entry.sizeText};
        // Column 0 is already set, hence the shift by one: the drive text goes to column 1, the
        // description to 2 and the size to 3.
        for (int c = 0; c < 3; ++c) {
            auto* item = new QTableWidgetItem(texts[c]);
            item->setFlags(flags);
            deviceTable->setItem(i, c + 1, item);
        }
    }
    deviceTable->setAlternatingRowColors(true);
    deviceTable->setSelectionMode(QAbstractItemView::SingleSelection);
    // Must come before selectRow: under single selection of separate items, the table's default
    // behaviour, Qt would not select a row at all.
    deviceTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    deviceTable->selectRow(0);
    return 0;
}

void KVSelectDevicePage::selectChanged(int currentRow, int, int, int)
{
    // Stored even when it is -1, because next() takes a negative row to mean that nothing is
    // chosen.
    selectedRow = currentRow;
    // No current cell (-1), or a row the list no longer has.
    if (currentRow >= 0 && currentRow < entries.size())
        deviceList->SelectEntry(currentRow);
}

void KVSelectDevicePage::next()
{
    if (selectedRow < 0) {
        QMessageBox::warning(this, tr("警告"), tr("请选择您要扫描的设备！"), QMessageBox::Ok);
        return;
    }
    const boost::shared_ptr<KVPartition> part = g_AppStatus.GetCurPart();
    // Only undelete is turned away for a partition that is neither NTFS nor FAT; the same
    // partition passes in the other modes. Having no current partition passes too.
    if (part && !part->IsNTFS() && !part->IsFAT() && g_AppStatus.GetRecoveryType() == KVAppStatus::Undelete) {
        QMessageBox::warning(this, tr("警告"), tr("暂不支持此种分区模式，请尝试使用万能恢复！"), QMessageBox::Ok);
        return;
    }
    // Taken before the switch: the texts are posted after the scan has started.
    const KVDeviceEntry* entry = selectedRow < entries.size() ? entries.at(selectedRow) : nullptr;
    const QString event = entry ? tr("选取设备(%1-%2)").arg(entry->drivePath, entry->sizeText) : QString();
    if (KVRekindoWizardFace* window = KVRekindoWizardFace::Of(this))
        window->SwitchToPage(window->ScanningPage(), true);
    // Tests the pointer for null and reads nothing through it; the texts were copied into the
    // event before the switch.
    if (entry)
        g_UsrInfo.SendStatistics(event);
}

void KVSelectDevicePage::pre()
{
    // Unlike the way back when no device was found, this lets the mode page prepare itself.
    if (KVRekindoWizardFace* window = KVRekindoWizardFace::Of(this))
        window->SwitchToPage(window->ModePage(), true);
}
