/*
 * Shows the scan result as a folder tree beside a file list or a thumbnail grid, and lets the user
 * tick, filter and preview files. initializePage builds one item model for tree and list;
 * itemFiles leads from an item to its file descriptor, and itemChanged carries ticks into the
 * descriptors. In the grid modes files get no rows: a click notes selectedFolder, and updateGUI
 * loads its tiles on a timer. The maps hold bare pointers, so work is stopped and the model
 * cleared before the trees are released, as SyncClearAllDataAndGUI does.
 */
#include "kvrecoverypage.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QMutexLocker>
#include <QPainter>
#include <QProgressDialog>
#include <QSplitter>
#include <QStackedLayout>
#include <QStyle>
#include <QStandardItemModel>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

#include <limits>
#include <map>


#include "kvappstatus.h"
#include "kvdevicelist.h"
#include "kvdirtree.h"
#include "kvfaultguard.h"
#include "kvfiledescriptor.h"
#include "kvfiletypeicon.h"
#include "kvpreviewthread.h"
#include "kvpreviewview.h"
#include "kvpushbutton.h"
#include "kvquitdialog.h"
#include "kvrekindowizardface.h"
#include "kvthumbailview.h"
#include "kvfilewidget.h"
#include "kvusrinfo.h"
#include "kvverdicttext.h"
#include "logger.h"

// Row count of the folder last opened from the tree; folderSelectionChanged hides that many rows
// when a folder without rows is chosen. Being static, it is shared by all instances of the page.
int KVRecoveryPage::lastFolderRowCount = 0;
// True while updateGUI adds tiles. Its own event processing can fire the timer again, and the
// nested call has to turn back.
bool KVRecoveryPage::tilesLoading = false;

namespace {

// The build and search dialogs appear only for large work; Qt would
// otherwise show a dialog on its own once the work takes a few seconds.
void KeepHidden(QProgressDialog* dialog)
{
    // The delay is in milliseconds, so the largest int puts the dialog off for about 24 days.
    dialog->setMinimumDuration(std::numeric_limits<int>::max());
}

// For folder items and the name cell of a file row. The other cells of a row are selectable but
// carry no tick box.
const Qt::ItemFlags kNameFlags = Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled;

struct SizeClass {
    double lower;
    double upper;
};
// In bytes, with both ends included by search(): a file of exactly 102400 bytes is found as small
// and as medium. 1e31 lies far above any 64-bit number, so it sets no upper limit. The order is
// that of the items in sizeCombo.
const SizeClass kSizeClasses[] = {
    {0, 1e31}, {0, 102400}, {102400, 1048576}, {1048576, 104857600}, {104857600, 1e31},
};

// The entries are lower case because search() lowers a file's extension before the comparison. An
// empty list means no filter by type; a position outside 0 to 5, such as the -1 of a combo box
// without a choice, gives that list too.
const QStringList& TypeExtensions(int position)
{
    static const QStringList kTypes[] = {
        {},
        {"pdf", "doc", "xls", "ppt", "docx", "xlsx", "pptx"},
        {"bmp", "jpg", "png", "tif", "gif", "tiff", "giff", "jpeg"},
        {"avi", "wma", "rmvb", "rm", "flash", "mp4", "mid", "3gp"},
        {"wav", "wma", "mp3", "ape", "ogg", "acc"},
        {"rar", "zip", "tar", "jar", "z", "7-zip", "iso", "gzip", "bz2", "ace", "cab"},
    };
    return kTypes[position >= 0 && position < 6 ? position : 0];
}

// The earliest modification time that passes, counted back from this moment and not from the start
// of a day or week: at 15:00, position 1 reaches back to 15:00 yesterday. Zero is the threshold
// when no period is chosen.
int32_t TimeThreshold(int position)
{
    const QDateTime now = QDateTime::currentDateTime();
    switch (position) {
    case 1:
        return static_cast<int32_t>(now.addDays(-1).toTime_t());
    case 2:
        return static_cast<int32_t>(now.addDays(-7).toTime_t());
    case 3:
        return static_cast<int32_t>(now.addMonths(-1).toTime_t());
    case 4:
        return static_cast<int32_t>(now.addYears(-1).toTime_t());
    default:
        return 0;
    }
}

// The descriptors' strings are read as bytes in the system's local encoding. initializePage writes
// tree names with toLocal8Bit, so the two directions have to stay the same.
QString Local(const std::string& text)
{
    return QString::fromLocal8Bit(text.c_str());
}

// The warning sign beside a file that is not whole, in full colour though
// the list's cells other than the name are not enabled.
QIcon VerdictMark(const QStyle* style)
{
    const int size = style->pixelMetric(QStyle::PM_SmallIconSize);
    const QPixmap sign = style->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(size, size);
    QIcon mark;
    mark.addPixmap(sign, QIcon::Normal);
    mark.addPixmap(sign, QIcon::Disabled);
    return mark;
}

// A file's type icon with a small warning sign on its lower right corner:
// the name shows that the file is not whole even when the list is too
// narrow for its condition column.
// Made once per extension (`type` is that extension's icon).
QIcon MarkedTypeIcon(const std::string& extension, const QIcon& type, const QStyle* style)
{
    static std::map<std::string, QIcon> cache;
    auto found = cache.find(extension);
    if (found != cache.end())
        return found->second;
    const int size = style->pixelMetric(QStyle::PM_SmallIconSize);
    // For a 16-pixel icon the sign is 10 pixels wide and drawn from 6, so it ends flush with the
    // lower right corner.
    const int sign = size * 5 / 8;
    QPixmap picture(size, size);
    picture.fill(Qt::transparent);
    {
        // The inner block ends the painter before the picture is copied into a QIcon; a pixmap
        // should not be copied while it is being painted on.
        QPainter painter(&picture);
        const QPixmap base = type.pixmap(size, size);
        painter.drawPixmap((size - base.width()) / 2, (size - base.height()) / 2, base);
        painter.drawPixmap(size - sign, size - sign,
                           style->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(sign, sign));
    }
    return cache.emplace(extension, QIcon(picture)).first->second;
}

}  // namespace

KVTreeView::KVTreeView(QWidget* parent) : QTreeView(parent)
{
    // Without tracking, moves arrive only while a button is held, and lastMousePos would be out of
    // date when itemChanged compares it with the changed item.
    setAttribute(Qt::WA_MouseTracking, true);
}

void KVTreeView::mouseReleaseEvent(QMouseEvent* event)
{
    // A click on the folder already selected changes no selection, so the release reports it as
    // well. That brings the list back to the folder after a search or after a subfolder was opened
    // in the list. A click beside the items gives an invalid index and so an empty selection.
    const QModelIndex index = indexAt(event->pos());
    const QItemSelection selection(index, index);
    emit folderChange(selection, selection);
    QTreeView::mouseReleaseEvent(event);
}

void KVTreeView::mouseMoveEvent(QMouseEvent* event)
{
    // Kept in viewport coordinates, which indexAt() expects. The move is not passed on to
    // QTreeView.
    lastMousePos = event->pos();
}

void KVTreeView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    emit folderChange(selected, deselected);
    QTreeView::selectionChanged(selected, deselected);
}

KVTableView::KVTableView(QWidget* parent) : QTableView(parent)
{
    setAttribute(Qt::WA_MouseTracking, true);
}

void KVTableView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // A double click below the last row gives -1, which tableViewSpreadAt ignores. The base class
    // is not called.
    emit tvSpread(indexAt(event->pos()).row());
}

void KVTableView::mouseMoveEvent(QMouseEvent* event)
{
    lastMousePos = event->pos();
}

void KVTableView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    emit tvSelectionChange(selected, deselected);
    QTableView::selectionChanged(selected, deselected);
}

KVRecoveryPage::KVRecoveryPage(QWidget* parent) : KVWizardPage(parent)
{
    titleLabel = new QLabel(Heading(true), this);

    timeLabel = new QLabel(QObject::tr("最后修改"), this);
    sizeLabel = new QLabel(QObject::tr("大小"), this);
    nameLabel = new QLabel(QObject::tr("文件名"), this);
    typeLabel = new QLabel(QObject::tr("文件类型"), this);

    searchButton = new KVPushButton(this);
    searchButton->SetStatePixmap(QPixmap(g_AppStatus.GetImagePath() + "search.png"));

    // An item's position is its meaning (see search()).
    static const char* const kTimes[] = {QT_TR_NOOP("不限"), QT_TR_NOOP("今天"), QT_TR_NOOP("本周"),
                                         QT_TR_NOOP("本月"), QT_TR_NOOP("今年")};
    // Item i selects kSizeClasses[i]. A new item needs its entry there and a higher limit in the
    // qBound of search().
    static const char* const kSizes[] = {QT_TR_NOOP("不限"), QT_TR_NOOP("小(0-100KB)"), QT_TR_NOOP("中(100KB-1MB)"),
                                         QT_TR_NOOP("大(1MB-100MB)"), QT_TR_NOOP("特大(100MB以上)")};
    // Item i selects list i of TypeExtensions, whose range check has to grow with this array.
    static const char* const kTypes[] = {QT_TR_NOOP("不限"), QT_TR_NOOP("文档"), QT_TR_NOOP("图片"),
                                         QT_TR_NOOP("视频"), QT_TR_NOOP("音频"), QT_TR_NOOP("压缩包")};
    timeCombo = new QComboBox(this);
    for (const char* text : kTimes)
        timeCombo->addItem(QIcon(), tr(text));
    sizeCombo = new QComboBox(this);
    for (const char* text : kSizes)
        sizeCombo->addItem(QIcon(), tr(text));
    typeCombo = new QComboBox(this);
    for (const char* text : kTypes)
        typeCombo->addItem(QIcon(), tr(text));

    nameEdit = new QLineEdit(this);
    // The filter lets Return or Enter in the name box or in a combo box start the search.
    nameEdit->installEventFilter(this);
    typeCombo->installEventFilter(this);
    sizeCombo->installEventFilter(this);
    timeCombo->installEventFilter(this);

    auto* splitter = new QSplitter(this);
    splitter->setMouseTracking(true);
    treeView = new KVTreeView(this);
    auto* panel = new QWidget(this);
    tableView = new KVTableView(panel);
    treeView->setExpandsOnDoubleClick(true);
    tableView->verticalHeader()->setFixedWidth(0);
    tableView->setShowGrid(false);
    // A narrower list narrows the time column first (see TimeColumnWidth).
    tableView->viewport()->installEventFilter(this);

    thumbnailView = new KVThumbailView(panel);
    // The order of adding matters: index 0 is the list and index 1 the grid, and IsTableShown
    // tests for 0.
    viewStack = new QStackedLayout;
    viewStack->addWidget(tableView);
    viewStack->addWidget(thumbnailView);
    panel->setLayout(viewStack);
    viewStack->setCurrentIndex(0);

    splitter->addWidget(treeView);
    splitter->addWidget(panel);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 3);

    contactLabel = new QLabel(this);
    contactLabel->setOpenExternalLinks(true);
    contactLabel->setText(
        tr("<a href=\"%1/software/contact/\"><B><font color=\"#2222bb\"> 找不到丢失的文件？请您联系我们</B></a>")
            .arg(g_SiteUrl));

    nextButton = new KVPushButton(this);
    nextButton->SetStatePixmap(QPixmap(g_AppStatus.GetImagePath() + "next.png"));
    preButton = new KVPushButton(this);
    preButton->SetStatePixmap(QPixmap(g_AppStatus.GetImagePath() + "pre.png"));

    auto* filterBar = new QHBoxLayout;
    filterBar->addWidget(timeLabel);
    filterBar->addWidget(timeCombo);
    filterBar->addWidget(sizeLabel);
    filterBar->addWidget(sizeCombo);
    filterBar->addWidget(typeLabel);
    filterBar->addWidget(typeCombo);
    filterBar->addWidget(nameLabel);
    filterBar->addWidget(nameEdit);
    filterBar->addWidget(searchButton);
    filterBar->addStretch(1);

    auto* header = new QVBoxLayout;
    header->addWidget(titleLabel);
    if (g_AppStatus.GetRecoveryType() != KVAppStatus::DeepRecovery)
        header->addLayout(filterBar);
    else
        delete filterBar;

    auto* bottom = new QHBoxLayout;
    bottom->addSpacing(10);
    bottom->addWidget(contactLabel);
    bottom->addStretch(1);
    bottom->addWidget(preButton);
    bottom->addWidget(nextButton);

    auto* page = new QVBoxLayout;
    page->addLayout(header);
    page->addWidget(splitter, 1);
    page->addLayout(bottom);
    setLayout(page);

    // In no layout: it floats above the page, and fileSelectionChanged places it by hand.
    previewView = new KVPreviewView(this);
    previewView->hide();

    previewThread = new KVPreviewThread(this);
    previewThread->view = previewView;
    // The thread object belongs to the GUI thread, so showPreview runs there and may touch
    // widgets.
    connect(previewThread, SIGNAL(finished()), this, SLOT(showPreview()));

    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setBrush(QPalette::All, QPalette::Window, QBrush(QColor(255, 253, 255)));
    setPalette(palette);

    // One model serves both views. That is why file rows have to be hidden in the tree, and why an
    // index from one view can be used in the other.
    model = new QStandardItemModel(this);
    treeView->setModel(model);
    tableView->setModel(model);

    // The list's columns come with the folder it shows (the top level holds
    // names only), and a column that appears starts at the header's default
    // width: each gets its own width when it appears.
    connect(tableView->horizontalHeader(), &QHeaderView::sectionCountChanged, this,
            [this](int oldCount, int newCount) { SetListColumnWidths(oldCount, newCount); });

    connect(treeView, SIGNAL(folderChange(QItemSelection, QItemSelection)), this,
            SLOT(folderSelectionChanged(QItemSelection, QItemSelection)));
    connect(tableView, SIGNAL(tvSpread(int)), this, SLOT(tableViewSpreadAt(int)));
    connect(tableView, SIGNAL(tvSelectionChange(QItemSelection, QItemSelection)), this,
            SLOT(fileSelectionChanged(QItemSelection, QItemSelection)));
    connect(model, SIGNAL(itemChanged(QStandardItem*)), this, SLOT(itemChanged(QStandardItem*)));
    connect(nextButton, SIGNAL(clicked()), this, SLOT(next()));
    connect(preButton, SIGNAL(clicked()), this, SLOT(pre()));
    connect(searchButton, SIGNAL(clicked()), this, SLOT(search()));

    // Only set up here. initializePage starts it once the model is complete, and ClearGUI stops
    // it.
    updateTimer = new QTimer(this);
    updateTimer->setInterval(50);
    updateTimer->setSingleShot(false);
    connect(updateTimer, SIGNAL(timeout()), this, SLOT(updateGUI()));
}

// The preview thread is a child of the page, and Qt ends the program when a running QThread is
// destroyed. The wait therefore comes before the base class deletes the children.
KVRecoveryPage::~KVRecoveryPage()
{
    // The workers read descriptors and tiles this page hands them.
    previewThread->wait();
    thumbnailView->StopGeneration();
}

QString KVRecoveryPage::Heading(bool withTip) const
{
    QString text = QObject::tr("<B><font color=\"#000000\" size=3>") + QObject::tr("扫描结果</B>\t\t\t");
    if (withTip)
        text += QObject::tr("<font color=\"#101010\" size=2>") +
                QObject::tr("小提示：经过回收站删除的文件，可能被系统重命名。");
    return text;
}

// Also tells the kind of scan: initializePage puts the grid in front for DeepRecovery and
// USBRecovery and the list for the other modes, and the rest of the page asks this function.
bool KVRecoveryPage::IsTableShown() const
{
    return viewStack->currentIndex() == 0;
}

void KVRecoveryPage::resizeEvent(QResizeEvent* event)
{
    // The preview's position was worked out from the old size of the panel; the next selected file
    // places it anew.
    previewView->hide();
    QWidget::resizeEvent(event);
}

bool KVRecoveryPage::eventFilter(QObject* watched, QEvent* event)
{
    // The time column exists only while the list shows a folder that holds files, hence the test
    // of the section count.
    if (watched == tableView->viewport() && event->type() == QEvent::Resize &&
        tableView->horizontalHeader()->count() > 2)
        tableView->setColumnWidth(2, TimeColumnWidth());
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && IsTableShown())
            search();
    }
    // The base call returns false, so the event still reaches the widget it was meant for.
    return QObject::eventFilter(watched, event);
}

// Climbs to the top level through the parent indexes and comes back down by row and column. Gives
// null for an invalid index, one of another model, or a cell without an item; callers pass that
// null to itemFiles.value(), which then finds no file.
QStandardItem* KVRecoveryPage::ItemAt(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != model)
        return nullptr;
    QStandardItem* parent =
        index.parent().isValid() ? ItemAt(index.parent()) : model->invisibleRootItem();
    return parent ? parent->child(index.row(), index.column()) : nullptr;
}

// Without a wizard window around it the page counts as on screen, so tiles still load.
bool KVRecoveryPage::IsOnScreen()
{
    const KVRekindoWizardFace* window = KVRekindoWizardFace::Of(this);
    return window == nullptr || window->CurrentPage() == this;
}

void KVRecoveryPage::StopThumbnails()
{
    // Stop first, then let the events already queued run, and drop the queues last, so that
    // nothing those events add is left behind.
    thumbnailView->StopGeneration();
    QCoreApplication::processEvents();
    thumbnailView->GetThumbailWidget()->DropQueues();
}

// Blocks the calling thread in steps of half a second and runs no events meanwhile, so no other
// selection can come in between.
void KVRecoveryPage::WaitForPreview()
{
    // isRunning() covers a start whose run() has not yet raised the flag.
    while (previewThread->IsRunning() || previewThread->isRunning())
        QThread::msleep(500);
}

void KVRecoveryPage::ShowFilterBar(bool show)
{
    for (QWidget* w : std::initializer_list<QWidget*>{timeLabel, sizeLabel, typeLabel, nameLabel, timeCombo,
                                                     sizeCombo, typeCombo, nameEdit, searchButton})
        w->setVisible(show);
}

int KVRecoveryPage::initializePage()
{
    g_UsrInfo.SendStatistics(QStringLiteral("整理扫描结果"));
    if (!IsTableShown())
        StopThumbnails();

    // clear() deletes the items and the headings with them, so the columns and their titles are
    // set anew on each visit.
    model->clear();
    model->setColumnCount(4);
    // The condition column stays empty for a whole file: only the files not
    // to be trusted as they are stand out.
    model->setHorizontalHeaderLabels({tr("文件名"), tr("文件大小"), tr("最后修改时间"), tr("状态")});

    // A copy of the list, which keeps the trees alive during the build: the progress dialog runs
    // events, and those may empty dirTreeList.
    const KVDirTreeList trees = g_AppStatus.dirTreeList;

    resultRootItem = new QStandardItem(QIcon(g_AppStatus.GetPublicImagePath() + "harddisk.png"),
                                       tr("扫描到的文件"));
    resultRootItem->setFlags(kNameFlags);
    resultRootItem->setCheckState(Qt::Unchecked);

    uint64_t total = 0;
    for (const auto& tree : trees)
        total += tree->GetFileCount();

    delete buildProgress;
    // The dialog counts in int, so a larger total is cut to the largest int.
    const int maximum = static_cast<int>(std::min<uint64_t>(total, std::numeric_limits<int>::max()));
    buildProgress = new QProgressDialog(tr("最后一个步骤：创建目录！"), QString(), 0, maximum, this);
    buildProgress->setWindowModality(Qt::WindowModal);
    buildProgress->setCancelButton(nullptr);
    buildProgress->setMaximum(maximum);
    buildProgress->setValue(0);
    buildProgressCount = 0;
    if (total > 1000) {
        buildProgress->setMinimumDuration(0);
        buildProgress->show();
    } else {
        KeepHidden(buildProgress);
    }

    fileItems.clear();
    itemFiles.clear();
    searchOrigins.clear();
    shownFolder = nullptr;
    selectedFolder = nullptr;

    // An item has an index only once it is in the model, so it is appended before its row is
    // hidden or used as a root.
    model->appendRow(resultRootItem);
    treeView->setRowHidden(resultRootItem->row(), QModelIndex(), false);
    tableView->setRootIndex(resultRootItem->index());

    // Search results hang below a second top-level item. The tree hides it, and the list shows its
    // rows when search() makes it the root.
    searchRootItem = new QStandardItem;
    model->appendRow(searchRootItem);
    treeView->setRowHidden(searchRootItem->row(), QModelIndex(), true);

    const int type = g_AppStatus.GetRecoveryType();
    QString prefix = tr("找到的文件_");
    if (type == KVAppStatus::PartRecovery)
        prefix = tr("找到的分区_");
    else if (type == KVAppStatus::RecbinRecovery)
        prefix = tr("回收站中找到的文件_");

    // The view has to be chosen before the trees are parsed: IterativelyParseDirTree asks
    // IsTableShown whether files get rows.
    if (type == KVAppStatus::DeepRecovery || type == KVAppStatus::USBRecovery) {
        viewStack->setCurrentIndex(1);
        ShowFilterBar(false);
        titleLabel->setText(Heading(false));
    } else {
        thumbnailView->Clear();
        viewStack->setCurrentIndex(0);
        ShowFilterBar(true);
        titleLabel->setText(Heading(true));
    }

    // Cleared once and not per tree, so the new file names go on counting from one tree to the
    // next.
    extensionCounters.clear();

    int number = 1;
    for (const auto& tree : trees) {
        if (tree->IsEmpty())
            continue;
        // Empty trees use up no number: of three trees with the second empty, the shown ones get 1
        // and 2.
        const QString name = prefix + QString::number(number++);
        tree->SetName(name.toLocal8Bit().constData());
        KVFileDescriptor* root = tree->GetRoot().get();
        QString text = Local(root->GetName());
        // A found partition is told by what it is, not only by its number.
        const KVDirTree::FoundPartition& found = tree->GetFoundPartition();
        if (type == KVAppStatus::PartRecovery && !found.fileSystem.empty()) {
            const QString system = found.fileSystem == "其他" ? QCoreApplication::translate("KVDeviceList", "其他")
                                                             : Local(found.fileSystem);
            text += QStringLiteral("  ") + system;
            if (!found.label.empty())
                text += QStringLiteral(" \"") + Local(found.label) + QStringLiteral("\"");
            text += QStringLiteral(" ") + KVDeviceList::PartitionSizeText(found.size);
        }
        auto* item = new QStandardItem(GetFileIcon(root), text);
        item->setFlags(kNameFlags);
        item->setCheckState(Qt::Unchecked);
        itemFiles.insert(item, root);
        resultRootItem->appendRow(item);
        int n = 0;
        IterativelyParseDirTree(item, root, tree.get(), &n);
        // All items have just been made unticked, and the tree's own marks are brought to the same
        // state.
        tree->SetAllChecked(false);
        item->setToolTip(tr("包含%1个子文件和目录").arg(n));
    }

    // The steps counted rows made, in the grid modes folders only, so they need not add up to the
    // maximum. This brings the bar to its end.
    buildProgress->setValue(maximum);

    treeView->setColumnWidth(0, 200);
    treeView->expandToDepth(1);
    treeView->setColumnHidden(1, true);
    treeView->setColumnHidden(2, true);
    treeView->setColumnHidden(3, true);
    treeView->header()->hide();
    treeView->setSelectionBehavior(QAbstractItemView::SelectRows);

    // Turning sorting on sorts the model at once by the section the header marks. The header is
    // made unclickable below, so the user cannot choose another order there.
    tableView->setSortingEnabled(true);
    tableView->setColumnHidden(1, false);
    tableView->setColumnHidden(2, false);
    tableView->setColumnHidden(3, false);
    // The sectionCountChanged connection covers columns that appear; this call sets the width of
    // those already there.
    SetListColumnWidths(0, tableView->horizontalHeader()->count());
    tableView->resizeRowsToContents();
    tableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableView->horizontalHeader()->setSortIndicatorShown(false);
    tableView->horizontalHeader()->setSectionsClickable(false);

    g_UsrInfo.SendStatistics(QStringLiteral("显示扫描结果"));
    updateTimer->start();
    return 0;
}

// Sets columns from `from` up to but not including `to`. A change from 1 to 4 columns sets 1, 2
// and 3; a change from 4 to 1 sets none.
void KVRecoveryPage::SetListColumnWidths(int from, int to)
{
    // Name, size, last modified, condition.
    const int widths[] = {200, 100, TimeColumnWidth(), ConditionColumnWidth()};
    for (int c = std::max(from, 0); c < std::min(to, 4); ++c)
        tableView->setColumnWidth(c, widths[c]);
}

int KVRecoveryPage::ConditionColumnWidth() const
{
    // Its widest word with the mark's icon, or its heading.
    const QFontMetrics heading(tableView->horizontalHeader()->font());
    int width = heading.horizontalAdvance(model->headerData(3, Qt::Horizontal).toString()) + 24;
    const int icon = tableView->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, tableView);
    for (const QString& word : KVVerdictText::Words())
        width = std::max(width, tableView->fontMetrics().horizontalAdvance(word) + icon + 24);
    return width;
}

int KVRecoveryPage::TimeColumnWidth() const
{
    // 200, or on a small screen what the other columns leave, down to the
    // date without its time: the condition column stays in sight.
    const int room = tableView->viewport()->width() - 200 - 100 - ConditionColumnWidth();
    const int date = tableView->fontMetrics().horizontalAdvance(QStringLiteral("0000-00-00")) + 16;
    return std::max(date, std::min(200, room));
}

// Makes the cells of one row, without a parent: appendRow takes ownership of them. The caller
// enters the name cell in itemFiles or searchOrigins, since a lookup by the other cells finds
// nothing.
QList<QStandardItem*> KVRecoveryPage::MakeFileRow(KVFileDescriptor* file)
{
    const QIcon type = GetFileIcon(file);
    auto* name = new QStandardItem(file->IsWhole() ? type : MarkedTypeIcon(file->GetExtension(), type, style()),
                                   Local(file->GetName()));
    name->setFlags(kNameFlags);
    name->setCheckState(Qt::Unchecked);
    auto* size = new QStandardItem(Local(file->GetSizeString()));
    size->setFlags(Qt::ItemIsSelectable);
    auto* time = new QStandardItem(Local(file->GetModifyTimeString()));
    time->setFlags(Qt::ItemIsSelectable);
    auto* condition = new QStandardItem;
    condition->setFlags(Qt::ItemIsSelectable);
    if (!file->IsWhole()) {
        const QString tip = KVVerdictText::Tip(file->GetVerdict());
        condition->setIcon(VerdictMark(style()));
        condition->setText(KVVerdictText::Word(file->GetVerdict()));
        condition->setForeground(KVVerdictText::Color());
        condition->setToolTip(tip);
        name->setToolTip(tip);
    }
    return {name, size, time, condition};
}

// Adds the subfolders of `folder` below `parent`, each with its own contents, and then its files.
// `counter` grows by every item added at any depth and feeds the tooltips, as in the caller.
void KVRecoveryPage::IterativelyParseDirTree(QStandardItem* parent, KVFileDescriptor* folder, KVDirTree* tree,
                                             int* counter)
{
    (void)tree;
    if (!folder) {
        log_error("IterativelyParseDirTree中rootFile为空，逻辑错误!");
        return;
    }
    const KVFileList children = KVDirTree::GetChildren(folder);
    for (const auto& child : children) {
        if (!child->IsFolder())
            continue;
        KVFileDescriptor* f = child.get();
        // Fetched before the name is read, because GetFileIcon may rename a recycle-bin folder.
        const QIcon icon = GetFileIcon(f);
        auto* item = new QStandardItem(icon, Local(f->GetName()));
        item->setFlags(kNameFlags);
        item->setCheckState(Qt::Unchecked);
        itemFiles.insert(item, f);
        parent->appendRow(item);
        int n = 0;
        IterativelyParseDirTree(item, f, tree, &n);
        *counter += n;
        item->setToolTip(tr("包含%1个子文件和目录").arg(n));
        buildProgress->setValue(buildProgressCount++);
        ++*counter;
    }

    const int type = g_AppStatus.GetRecoveryType();
    const bool renumber = type == KVAppStatus::DeepRecovery || type == KVAppStatus::USBRecovery;
    for (const auto& child : children) {
        if (child->IsFolder())
            continue;
        KVFileDescriptor* d = child.get();
        // Names are given per extension: jpg, pdf, jpg become file0.jpg, file0.pdf, file1.jpg.
        // Subfolders were handled above, so their files take the lower numbers.
        if (renumber) {
            const std::string e = d->GetExtension();
            const int k = extensionCounters.value(e, 0);
            extensionCounters.insert(e, k + 1);
            d->SetName("file" + std::to_string(k) + "." + e);
        }
        // In the grid modes the work on a file ends here, after the renaming, so its tile is made
        // from the new name.
        if (!IsTableShown())
            continue;
        const QList<QStandardItem*> row = MakeFileRow(d);
        itemFiles.insert(row[0], d);
        fileItems.append(row[0]);
        parent->appendRow(row);
        buildProgress->setValue(buildProgressCount++);
        // The tree shows folders only. The row can be hidden only after appendRow, when it has a
        // number.
        treeView->setRowHidden(row[0]->row(), parent->index(), true);
        ++*counter;
    }
}

QIcon KVRecoveryPage::GetFileIcon(KVFileDescriptor* file)
{
    if (file->IsFolder()) {
        // Only a folder with parent ID 0 counts as the recycle bin. In a language other than 0 it
        // is renamed in the descriptor itself, so later readers of the name see the new one.
        if (Local(file->GetName()) == QStringLiteral("回收站") && file->GetParentID() == 0) {
            if (g_AppStatus.GetLanguage() != 0)
                file->SetName("Recycle_bin");
            return FileIconProvider().icon(QFileIconProvider::Trashcan);
        }
        return FileIconProvider().icon(QFileIconProvider::Folder);
    }
    const std::string e = file->GetExtension();
    if (e.empty())
        return FileIconProvider().icon(QFileIconProvider::File);
    // Asked once per extension, compared byte by byte ("JPG" and "jpg" apart).
    static std::map<std::string, QIcon> cache;
    auto found = cache.find(e);
    if (found == cache.end())
        found = cache.emplace(e, KVFileTypeIcon(Local(e))).first;
    return found->second;
}

// Loads the grid for the folder chosen last. It runs on each timer tick and turns back unless
// selectedFolder differs from shownFolder, so several quick clicks between ticks cost one load.
void KVRecoveryPage::updateGUI()
{
    QCoreApplication::processEvents();
    // The events just run may have left the page (Back): its work stopped
    // then, and no tile may start again while another page is on screen.
    if (IsTableShown() || !selectedFolder || selectedFolder == shownFolder || tilesLoading || !IsOnScreen())
        return;
    KVFileDescriptor* const folder = selectedFolder;
    // Noted before the loading starts, so that a later tick does not load the same folder again.
    shownFolder = folder;
    tilesLoading = true;
    const KVFileList children = KVDirTree::GetChildren(folder);
    thumbnailView->Clear();
    thumbnailView->update();
    int added = 0;
    for (const auto& child : children) {
        thumbnailView->AddFile(child.get());
        // Events run after each hundredth tile, so a folder of 250 files lets them in after 100
        // and 200.
        if (++added % 100 == 0) {
            QCoreApplication::processEvents();
            // Another folder was chosen, or the page was cleared (its
            // results may be gone but for this list): no more tiles.
            if (shownFolder != folder || selectedFolder != folder || !IsOnScreen()) {
                // Released on this way out too, or no folder would load again. If the user chose
                // another one, it still differs from shownFolder and the next tick loads it.
                tilesLoading = false;
                return;
            }
            thumbnailView->repaint();
        }
    }
    thumbnailView->repaint();
    thumbnailView->StartGeneration();
    tilesLoading = false;
}

// Called for a change of any data of an item, a tooltip as well as a tick, and again for each
// change made in here. The descriptor is updated every time, but only the item under the mouse
// passes its state on to children and ancestors; the nested calls stop at that test.
void KVRecoveryPage::itemChanged(QStandardItem* item)
{
    if (!item)
        return;
    // A row of the search results is a second row for the same file. Its tick is copied to the row
    // in the folder, and the work goes on with that one.
    if (searchRootItem && item->parent() == searchRootItem) {
        QStandardItem* source = searchOrigins.value(item, nullptr);
        if (!source)
            return;
        source->setData(item->data(Qt::CheckStateRole), Qt::CheckStateRole);
        item = source;
    }

    const Qt::CheckState s = item->checkState();
    if (KVFileDescriptor* d = itemFiles.value(item, nullptr))
        d->SetChecked(s == Qt::Checked);

    QAbstractItemView* view = nullptr;
    QPoint pos;
    if (tableView->testAttribute(Qt::WA_UnderMouse)) {
        view = tableView;
        pos = tableView->lastMousePos;
    } else if (treeView->testAttribute(Qt::WA_UnderMouse)) {
        view = treeView;
        pos = treeView->lastMousePos;
    } else {
        return;
    }
    // The item under the mouse is taken as the one the user ticked. Any other was changed by code,
    // and passing its state on would start the walk again from there.
    if (ItemAt(view->indexAt(pos)) != item)
        return;

    ApplyCheckState(item, s);

    // An ancestor is ticked as long as one of its children is. Ticking an item thus ticks all
    // above it, while unticking one of two ticked children leaves the parent ticked.
    for (QStandardItem* ancestor = item->parent(); ancestor; ancestor = ancestor->parent()) {
        Qt::CheckState state = Qt::Checked;
        if (s != Qt::Checked) {
            state = Qt::Unchecked;
            for (int r = 0; r < ancestor->rowCount(); ++r) {
                QStandardItem* child = ancestor->child(r, 0);
                if (child && child->checkState() == Qt::Checked) {
                    state = Qt::Checked;
                    break;
                }
            }
        }
        if (ancestor->checkState() != state)
            ancestor->setCheckState(state);
    }

    // Files have no rows in the grid modes, so ApplyCheckState cannot reach those lying directly
    // in a folder with subfolders. The shown folder goes through its tiles, any other through its
    // descriptor.
    if (!IsTableShown()) {
        KVFileDescriptor* d = itemFiles.value(item, nullptr);
        if (d && d == shownFolder)
            thumbnailView->SetAllChecked(s == Qt::Checked);
        else if (d)
            d->SetCheckedRecursive(s == Qt::Checked);
    }
}

// Gives the item and everything below it the same state. With the list in front, each changed row
// reports through itemChanged, which marks its descriptor; in the grid modes the descriptors are
// marked here as well.
void KVRecoveryPage::ApplyCheckState(QStandardItem* item, Qt::CheckState state)
{
    // An unchanged state sends no change, so the item under the mouse is not
    // handled twice.
    if (item->checkState() != state)
        item->setData(state, Qt::CheckStateRole);
    if (IsTableShown()) {
        for (int r = 0; r < item->rowCount(); ++r)
            if (QStandardItem* child = item->child(r, 0))
                ApplyCheckState(child, state);
        return;
    }
    KVFileDescriptor* d = itemFiles.value(item, nullptr);
    if (item->rowCount() > 0) {
        if (d)
            d->SetChecked(state == Qt::Checked);
        for (int r = 0; r < item->rowCount(); ++r)
            if (QStandardItem* child = item->child(r, 0))
                ApplyCheckState(child, state);
    } else if (d) {
        // A folder without subfolder rows: its files are known to the descriptor alone.
        d->SetCheckedRecursive(state == Qt::Checked);
    }
}

void KVRecoveryPage::folderSelectionChanged(QItemSelection selected, QItemSelection deselected)
{
    (void)deselected;
    const QModelIndexList indexes = selected.indexes();
    if (IsTableShown()) {
        previewView->hide();
        for (const QModelIndex& index : indexes) {
            const int rows = model->rowCount(index);
            if (rows > 0) {
                lastFolderRowCount = rows;
                // Shows again what an earlier choice of an empty folder may have hidden.
                for (int r = 0; r < lastFolderRowCount; ++r)
                    tableView->showRow(r);
                if (tableView->rootIndex() != index)
                    tableView->setRootIndex(index);
                break;
            }
            // A folder without rows does not become the root. The rows of the folder shown before
            // are hidden instead: after one with 12 rows, rows 0 to 11 disappear and the list
            // looks empty.
            for (int r = 0; r < lastFolderRowCount; ++r)
                tableView->hideRow(r);
            lastFolderRowCount = 0;
        }
        update();
        QCoreApplication::processEvents();
        return;
    }
    KVFileDescriptor* last = nullptr;
    for (const QModelIndex& index : indexes)
        last = itemFiles.value(ItemAt(index), nullptr);
    if (!last)
        return;
    // Only noted here; updateGUI loads the tiles on a later tick.
    selectedFolder = last;
    update();
    QCoreApplication::processEvents();
}

void KVRecoveryPage::tableViewSpreadAt(int i)
{
    if (i < 0)
        return;
    // The row number counts from the folder the list shows. Files have no rows below them, so a
    // double click on one ends at the next test.
    const QModelIndex child = model->index(i, 0, tableView->rootIndex());
    if (!child.isValid() || model->rowCount(child) == 0)
        return;
    tableView->setRootIndex(child);
    treeView->setExpanded(child, true);
}

void KVRecoveryPage::fileSelectionChanged(QItemSelection selected, QItemSelection deselected)
{
    (void)deselected;
    for (const QModelIndex& index : selected.indexes()) {
        // Only name cells are in itemFiles; the other cells of a selected row give null and are
        // passed over.
        KVFileDescriptor* d = itemFiles.value(ItemAt(index), nullptr);
        if (!d)
            continue;
        if (d->IsFolder()) {
            previewView->hide();
            return;
        }
        QWidget* panel = tableView->parentWidget();
        // Sets the preview at the panel's right edge, leaving a margin of one hundredth of its own
        // width.
        const int x = static_cast<int>(panel->x() + panel->width() - 1.01 * previewView->width());
        const int y = panel->y() + 110;
        previewView->move(x, y);
        // The earlier preview has to end first: the thread works on `file`, and start() does
        // nothing while it still runs, so the new file would get no preview.
        WaitForPreview();
        previewThread->file = d;
        previewThread->start();
    }
}

void KVRecoveryPage::showPreview()
{
    bool ready = false;
    {
        // The flag is shared with the preview thread, so it is read under the view's lock; the
        // lock is released again before the result is applied.
        QMutexLocker locker(&previewView->lock);
        ready = previewView->ready;
    }
    if (!ready) {
        previewView->hide();
        return;
    }
    previewView->ApplyResult();
    previewView->show();
    previewView->update();
}

void KVRecoveryPage::next()
{
    StopThumbnails();
    // The results and the model stay: the path page does not clear them.
    if (KVRekindoWizardFace* window = KVRekindoWizardFace::Of(this))
        window->SwitchToPage(window->PathPage(), true);
}

void KVRecoveryPage::pre()
{
    // Work on tiles ends before the page is left, or it would go on behind the next page.
    if (!IsTableShown()) {
        StopThumbnails();
        thumbnailView->Clear();
    }
    KVRekindoWizardFace* window = KVRekindoWizardFace::Of(this);
    if (window == nullptr)
        return;
    const int type = g_AppStatus.GetRecoveryType();
    if (type == KVAppStatus::DeepRecovery || type == KVAppStatus::USBRecovery ||
        type == KVAppStatus::RecbinRecovery) {
        window->SwitchToPage(window->ModePage(), true);
        return;
    }
    // The quicker modes offer a deep scan of the same disk or partition.
    bool chosen = false;
    {
        KVQuitDialog offer(this);
        offer.exec();
        chosen = offer.IsDeepRecoveryChosen();
    }
    if (chosen) {
        // The mode is changed before the scanning page appears. The chosen device is not touched
        // here.
        g_AppStatus.SetRecoveryType(KVAppStatus::DeepRecovery);
        window->SwitchToPage(window->ScanningPage(), true);
    } else {
        window->SwitchToPage(window->ModePage(), true);
    }
    repaint();
}

// removeRows deletes the result rows, so the map that uses them as keys is emptied with them.
void KVRecoveryPage::ClearSearchResults()
{
    if (searchRootItem)
        searchRootItem->removeRows(0, searchRootItem->rowCount());
    searchOrigins.clear();
}

void KVRecoveryPage::search()
{
    // The window-modal dialog below runs events; a second search from them
    // would rebuild the results under the first.
    if (searching || !searchRootItem)
        return;
    searching = true;

    // Declared outside the guarded call, so that the dialog is deleted and `searching` reset even
    // when Run reports that the work did not finish.
    QProgressDialog* progress = nullptr;
    SEH_HANDLER guard;
    const bool finished = guard.Run([&] {
        ClearSearchResults();
        const QString name = nameEdit->text().simplified().toUpper();
        // qBound turns the -1 of a combo box without a choice into 0, the class without limits.
        const SizeClass size = kSizeClasses[qBound(0, sizeCombo->currentIndex(), 4)];
        const int32_t threshold = TimeThreshold(timeCombo->currentIndex());
        const QStringList& extensions = TypeExtensions(typeCombo->currentIndex());

        g_UsrInfo.SendStatistics(QStringLiteral("搜索(文件类型 = %1, 文件大小 = %2, 最后修改时间 = %3)  ")
                                     .arg(typeCombo->currentIndex())
                                     .arg(sizeCombo->currentIndex())
                                     .arg(timeCombo->currentIndex()));

        const int count = fileItems.size();
        progress = new QProgressDialog(tr("正在搜索文件..."), QString(), 0, count, this);
        progress->setCancelButton(nullptr);
        progress->setWindowTitle(QString());
        progress->setWindowModality(Qt::WindowModal);
        progress->setValue(0);
        if (count > 10000) {
            progress->setMinimumDuration(0);
            progress->show();
        } else {
            KeepHidden(progress);
        }

        for (int i = 0; i < count; ++i) {
            QStandardItem* item = fileItems.at(i);
            const QString text = item->text().toUpper();
            progress->setValue(i);
            // An empty name box excludes nothing, as an empty text is found at position 0.
            // Otherwise the typed text may stand anywhere in the name, in upper or lower case.
            if (text.indexOf(name) == -1)
                continue;
            KVFileDescriptor* d = itemFiles.value(item, nullptr);
            if (!d)
                continue;
            const double bytes = static_cast<double>(d->GetDataSize());
            if (bytes < size.lower || bytes > size.upper)
                continue;
            if (d->GetModifyTime() < threshold)
                continue;
            if (!extensions.isEmpty() && !extensions.contains(Local(d->GetExtension()).toLower()))
                continue;
            if (progress->wasCanceled())
                break;
            const QList<QStandardItem*> row = MakeFileRow(d);
            // Remembers the row in the folder, so that itemChanged can carry a tick from the
            // result row over to it.
            searchOrigins.insert(row[0], item);
            searchRootItem->appendRow(row);
        }
        progress->setValue(count);
        progress->hide();
    });
    delete progress;
    searching = false;
    if (!finished)
        return;

    // The list now shows the results. Choosing a folder that has rows in the tree takes it back to
    // the folders.
    tableView->setRootIndex(searchRootItem->index());
    if (searchRootItem->rowCount() == 0)
        QMessageBox::information(this, QString(), tr("没有找到符合条件的文件。"), QMessageBox::Ok);
}

void KVRecoveryPage::ClearGUI()
{
    if (IsTableShown())
        return;
    // Stopped first, so that no tick begins a new load while the thumbnails are being shut down.
    updateTimer->stop();
    StopThumbnails();
    thumbnailView->Clear();
    // The grid shows nothing now; a folder load under way (updateGUI in its
    // event processing) sees this and adds no more tiles.
    shownFolder = nullptr;
}

void KVRecoveryPage::StopWork()
{
    ClearGUI();
    WaitForPreview();
}

// model->clear() deletes the items, so the pointers to them and the maps keyed by them go in the
// same step. A null searchRootItem also makes search() turn back until the page is built again.
void KVRecoveryPage::ClearModelAndBookkeeping()
{
    model->clear();
    resultRootItem = nullptr;
    searchRootItem = nullptr;
    shownFolder = nullptr;
    selectedFolder = nullptr;
    itemFiles.clear();
    searchOrigins.clear();
    fileItems.clear();
    extensionCounters.clear();
}

void KVRecoveryPage::ClearAllData()
{
    // The maps hold bare descriptor pointers, so they are emptied before the trees are let go.
    ClearModelAndBookkeeping();
    g_AppStatus.dirTreeList.clear();
}

void KVRecoveryPage::SyncClearAllDataAndGUI()
{
    // The order matters: first the workers stop using the descriptors, then the model is emptied
    // here in the GUI thread, and only then does another thread release the trees while the window
    // stays alive.
    StopWork();
    ClearModelAndBookkeeping();

    auto* thread = new KVRecoveryModePageClearThread(this);
    thread->start();
    // A short clearing is over by the time the dialog comes up; the loop below is then skipped and
    // the dialog closes at once.
    QThread::msleep(500);

    // A range from 0 to 0 makes the bar a busy sign without a percentage.
    auto* busy = new QProgressDialog(tr("正在启动新任务..."), QString(), 0, 0, this);
    busy->setCancelButton(nullptr);
    busy->setWindowTitle(QString());
    busy->setWindowModality(Qt::WindowModal);
    busy->setValue(0);
    busy->show();
    while (thread->isRunning()) {
        QThread::msleep(500);
        // Keeps the window painting while the trees go. Whatever runs here finds the model and
        // maps already empty.
        QCoreApplication::processEvents();
    }
    busy->hide();
    delete busy;
    // A QThread must have ended before it is deleted.
    thread->wait();
    delete thread;
}

KVRecoveryModePageClearThread::KVRecoveryModePageClearThread(KVRecoveryPage* page) : QThread(page), page(page) {}

void KVRecoveryModePageClearThread::run()
{
    // Drops this list's hold on the trees; a tree that another copy of the list still holds lives
    // until that copy goes.
    g_AppStatus.dirTreeList.clear();
}
