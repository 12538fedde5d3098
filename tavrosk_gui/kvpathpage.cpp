/*
 * Lets the user settle where recovered files are written. initializePage() fills the path field
 * with the first candidate that is a writable, available folder with enough room and off the
 * scanned disks; selectPath() replaces it through a dialog. next() tests availability, device and
 * room again on whatever the field holds, because it can be edited by hand, then makes the folder
 * if needed, stores the target in g_AppStatus and switches to the copy page. Until then the choice
 * lives in the field alone, while the selection, its size and the scanned disks come from the
 * globals.
 */
#include "kvpathpage.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QStorageInfo>
#include <QVBoxLayout>

#include "kvappstatus.h"
#include "kvcopyfilepage.h"
#include "kvdevicelist.h"
#include "kvfsutils.h"
#include "kvpushbutton.h"
#include "kvrekindowizardface.h"
#include "kvscanmodes.h"
#include "kvusrinfo.h"

namespace {

bool FolderExists(const QString& path)
{
    return PathExists(path.toLocal8Bit().toStdString());
}

// Joins the free space of the volume to the margin test of HasRoom(), so the proposal and the
// user's own choice are held to the same limit.
bool HasRoomFor(const QString& root, uint64_t size)
{
    return KVPathPage::HasRoom(KVDeviceList::GetDiskFreeSpace(root), size);
}

// The disks the current result was read from: a recycle-bin scan reads the
// partitions of every fixed volume, the other modes the chosen disk or
// partition.
std::vector<const KVDisk*> ScannedDisks()
{
    // Raw pointers keep no disk alive, so the list is for immediate use and must not be stored.
    std::vector<const KVDisk*> disks;
    // Partitions of one disk yield the same pointer, so a disk with three scanned partitions is
    // listed once. A missing disk is dropped here, which spares the callers a null check.
    auto add = [&disks](const KVDisk* disk) {
        if (disk != nullptr && std::find(disks.begin(), disks.end(), disk) == disks.end())
            disks.push_back(disk);
    };
    if (g_AppStatus.GetRecoveryType() == KVAppStatus::RecbinRecovery) {
        for (const auto& part : g_PartitionList)
            add(part->GetDisk());
    } else {
        // The chosen disk and the disk of the chosen partition are both barred as targets; when
        // they are the same, add() drops the second.
        add(g_AppStatus.GetCurDisk().get());
        if (const auto part = g_AppStatus.GetCurPart())
            add(part->GetDisk());
    }
    return disks;
}

// The places a target is proposed from, in order: the user's own folders,
// then every mounted volume.
QStringList ProposalCandidates()
{
    // The order decides the proposal, because initializePage() stops at the first folder that
    // fits. A folder may turn up twice, for instance when /tmp is a mount of its own; that only
    // repeats a test.
    QStringList candidates{QDir::homePath(), QStringLiteral("/root"), QStringLiteral("/tmp")};
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes())
        candidates << volume.rootPath();
    return candidates;
}

}  // namespace

KVPathPage::KVPathPage(QWidget* parent) : KVWizardPage(parent)
{
    titleLabel = new QLabel(this);
    titleLabel->setText(QStringLiteral("<B><font color=\"#000000\" size=4>") + QObject::tr("选择恢复路径</B>"));

    promptLabel = new QLabel(tr("请选择一个路径存放恢复出的文件"), this);
    promptLabel->setWordWrap(true);

    pathEdit = new QLineEdit(this);
    // The picture names are appended directly, so this path has to end with a separator.
    const QString images = g_AppStatus.GetImagePath();
    folderButton = new KVPushButton(this);
    folderButton->SetStatePixmap(QPixmap(images + QStringLiteral("path.png")));

    infoLabel = new QLabel(this);
    // A label does not paint its own background by default; without this the brush set below would
    // not show.
    infoLabel->setAutoFillBackground(true);
    QPalette palette = infoLabel->palette();
    palette.setBrush(QPalette::All, QPalette::Window, QBrush(QColor(226, 239, 238)));
    infoLabel->setPalette(palette);
    // 120 pixels at least; more when the font needs it for the three lines.
    infoLabel->setMinimumHeight(120);
    infoLabel->setMargin(10);
    infoLabel->setWordWrap(true);

    nextButton = new KVPushButton(this);
    nextButton->SetStatePixmap(QPixmap(images + QStringLiteral("next.png")));
    backButton = new KVPushButton(this);
    backButton->SetStatePixmap(QPixmap(images + QStringLiteral("pre.png")));

    auto* titleRow = new QHBoxLayout;
    titleRow->addSpacing(10);
    titleRow->addWidget(titleLabel);
    titleRow->addStretch(1);
    auto* pathRow = new QHBoxLayout;
    pathRow->addSpacing(30);
    pathRow->addWidget(pathEdit, 1);
    pathRow->addWidget(folderButton);
    pathRow->addSpacing(30);
    auto* promptRow = new QHBoxLayout;
    promptRow->addSpacing(30);
    promptRow->addWidget(promptLabel, 1);
    promptRow->addSpacing(30);
    auto* infoRow = new QHBoxLayout;
    infoRow->addSpacing(30);
    infoRow->addWidget(infoLabel);
    infoRow->addSpacing(30);
    auto* box = new QVBoxLayout;
    box->addLayout(promptRow);
    box->addLayout(pathRow);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch(1);
    buttonRow->addWidget(backButton);
    buttonRow->addWidget(nextButton);
    // Given the page as parent, this layout is installed on it. The rows above are made without a
    // parent and pass into the ownership of the layout they are added to.
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(titleRow);
    layout->addStretch(1);
    layout->addLayout(box);
    layout->addStretch(1);
    layout->addLayout(infoRow);
    layout->addStretch(1);
    layout->addLayout(buttonRow);

    // These connections are matched by name at run time: after renaming a slot the code still
    // compiles, but the button does nothing and Qt only logs a warning.
    connect(folderButton, SIGNAL(clicked()), this, SLOT(selectPath()));
    connect(nextButton, SIGNAL(clicked()), this, SLOT(next()));
    connect(backButton, SIGNAL(clicked()), this, SLOT(pre()));
}

bool KVPathPage::HasRoom(uint64_t freeBytes, uint64_t size)
{
    // Worked out in double so that adding the margin cannot overflow 64 bits. For 1000 MB of
    // files, 1010 MB free is refused and 1030 MB accepted. The comparison is strict, so a volume
    // with nothing free fails even for size 0.
    return static_cast<double>(freeBytes) > 1.02 * static_cast<double>(size);
}

QString KVPathPage::TargetRoot(const QString& path)
{
    // The path comes back whole, so next() asks about availability and free space with the very
    // folder typed, which need not exist yet.
    return path;
}

QString KVPathPage::TargetDriveName(const QString& path)
{
    const QStorageInfo volume(path);
    // When no valid volume is found for the path, its first character stands in, which is "/" for
    // an absolute path.
    return volume.isValid() ? volume.rootPath() : path.left(1);
}

bool KVPathPage::IsOnScannedDevice(const QString& folder)
{
    const std::string path = folder.toLocal8Bit().toStdString();
    // One matching disk settles it; a folder passes only after every scanned disk has been tried.
    for (const KVDisk* disk : ScannedDisks())
        if (CopyTargetOnSource(path, disk))
            return true;
    return false;
}

QString KVPathPage::TargetFolderOf(const QString& folder)
{
    // Both "/home/u" and "/home/u/" give "/home/u/RecoveredData", and a relative path is taken
    // from the current directory. The name goes through tr(), so a translation can change it:
    // obtain the target from here instead of spelling it out elsewhere.
    return QDir::cleanPath(QDir(folder).absoluteFilePath(tr("RecoveredData")));
}

int KVPathPage::initializePage()
{
    g_UsrInfo.SendStatistics(
        tr("恢复到(文件数量 = %1, 总大小 = %2)").arg(g_AppStatus.FormatCount(), g_AppStatus.FormatSize()));
    // Never the scanned device: writing there overwrites what is still to be
    // recovered.
    const uint64_t size = g_AppStatus.GetSelectedSize();
    // When no candidate passes, the field keeps the text it had. When one does, it replaces that
    // text, including anything typed earlier.
    for (const QString& folder : ProposalCandidates()) {
        if (QFileInfo(folder).isDir() && !QStorageInfo(folder).isReadOnly() &&
            KVDeviceList::IsDriveAvailable(folder) && HasRoomFor(folder, size) && !IsOnScannedDevice(folder)) {
            pathEdit->setText(folder);
            break;
        }
    }
    RefreshInfoText();
    return 0;
}

void KVPathPage::RefreshInfoText()
{
    const QString path = pathEdit->text();
    QString text;
    if (!path.isEmpty() && FolderExists(path)) {
        // The mount point is escaped because the label shows rich text: a "<" in a volume's name
        // would otherwise be taken for the start of a tag.
        text = tr("<B><font color=\"#000000\">如果  ") + tr("<font color=\"#ff8c05\">") +
               TargetDriveName(path).toHtmlEscaped() +
               tr(" <font color=\"#000000\">盘存在未恢复的文件，请选择其他分区存放恢复的文件!</B>");
    } else {
        text = tr("<font color=\"#000000\">请选择目录存放恢复出来的文件") + QStringLiteral("\n\n");
    }
    text += tr("<br><br>选择恢复文件：<font color=\"#ff0000\">") + g_AppStatus.FormatCount() +
            tr("<font color=\"#000000\">个");
    text += tr("<br><br>文件总大小为：<><font color=\"#ff0000\">") + g_AppStatus.FormatSize();
    infoLabel->setText(text);
}

void KVPathPage::selectPath()
{
    // The dialog opens at the folder in the field, or the nearest one above
    // it that exists. Qt's own dialog, in the interface's language.
    QString start = pathEdit->text().trimmed();
    if (!start.isEmpty()) {
        // Made absolute and clean first, so that each step up shortens the path and the climb ends
        // at the root, whose parent is itself. With only "/home/u" existing, "/home/u/new/sub"
        // opens the dialog at "/home/u".
        start = QDir::cleanPath(QFileInfo(start).absoluteFilePath());
        while (!QFileInfo(start).isDir() && QFileInfo(start).path() != start)
            start = QFileInfo(start).path();
    }
    // The caption is the system's own text, as the folder dialog shows it.
    QString folder = QFileDialog::getExistingDirectory(this, tr("选择存放路径"), start,
                                                       QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    // A cancelled dialog returns an empty string; without the first test it would become "/", the
    // root folder.
    if (!folder.isEmpty() && !folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    pathEdit->setText(folder);
    RefreshInfoText();
}

void KVPathPage::next()
{
    // Can be null, hence the test before each page switch.
    KVRekindoWizardFace* window = KVRekindoWizardFace::Of(this);
    if (g_AppStatus.GetSelectedFileCount() == 0) {
        QMessageBox::warning(this, QString(), tr("没有文件被选中，请先选择要恢复的文件！"), QMessageBox::Ok);
        if (window)
            window->SwitchToPage(window->ResultPage(), false);
        return;
    }
    QString path = pathEdit->text();
    if (path.isEmpty()) {
        QMessageBox::warning(this, tr("警告"), tr("不合法的存放路径！"), QMessageBox::Ok);
        return;
    }
    const QString root = TargetRoot(path);
    // An unavailable volume is refused with the same message as a folder on a scanned disk.
    if (!KVDeviceList::IsDriveAvailable(root) || IsOnScannedDevice(path)) {
        QMessageBox::warning(this, QString(),
                             tr("选择存放恢复数据的位置不能与数据丢失前所在位置有重合，否则可能导致数据二次损坏，请"
                                "重新选择存放路径!"),
                             QMessageBox::Ok);
        return;
    }
    if (!HasRoomFor(root, g_AppStatus.GetSelectedSize())) {
        QMessageBox::warning(this, QString(),
                             tr("所选择的分区剩余空间不足，请重新选择存放路径，或是减少此次恢复的文件数量！"),
                             QMessageBox::Ok);
        return;
    }
    // Made only now that it is known not to lie on the scanned device.
    if (!QFileInfo(path).isDir() && !CreateDirectories(path.toLocal8Bit().toStdString())) {
        // Saved at once, since the calls that build the message may overwrite errno.
        const int error = errno;
        QMessageBox::warning(this, QString(),
                             tr("无法创建存放恢复数据的文件夹（%1），请重新选择存放路径!")
                                 .arg(KVCopyFilePage::ErrorCause(error)),
                             QMessageBox::Ok);
    } else {
        // Only the name is formed here; this page does not create the subfolder. It is stored
        // before the switch, so it is already in g_AppStatus when the copy page comes up.
        path = TargetFolderOf(path);
        g_AppStatus.SetTargetFolder(path);
        if (window)
            window->SwitchToPage(window->CopyPage(), true);
    }
    // The folder's path stays on this machine.
    g_UsrInfo.SendStatistics(tr("目标文件夹"));
}

void KVPathPage::pre()
{
    // The result page returns as it was, with its checks.
    if (KVRekindoWizardFace* window = KVRekindoWizardFace::Of(this))
        window->SwitchToPage(window->ResultPage(), false);
}
