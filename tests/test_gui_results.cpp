// The result page with real widgets: the model built from scan results,
// the check boxes, the search, clearing, and the preview panel.
#include <gtest/gtest.h>

// Before Qt, whose "slots" keyword would clash with the cache's field.
#include "arch.h"
#include "disk_cache.h"

#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QStyle>
#include <QTextDocument>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/weak_ptr.hpp>

#include "fixture_layout.h"
#include "kvappstatus.h"
#include "kvdisk.h"
#include "kvfilewidget.h"
#include "kvntfsmftrecord.h"
#include "kvpreviewthread.h"
#include "kvpreviewview.h"
#include "kvpushbutton.h"
#include "kvrecoverypage.h"
#include "kvscanmodes.h"
#include "kvtaskstatus.h"
#include "kvthumbailview.h"
#include "kvusrinfo.h"
#include "mem_disk.h"
#include "qt_test_app.h"

namespace {

const std::string kImages = KV_IMAGE_DIR;

::testing::Environment* const g_qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtTestApplication("test_gui_results"));

using File = boost::shared_ptr<KVFileDescriptor>;
using Tree = boost::shared_ptr<KVDirTree>;

// Entries refer to each other by number: `parent` is the id of another folder, and a parent of 0
// puts the entry directly below the root of its tree. Size, times and block list stay empty, since
// a folder carries no data of its own.
File Folder(int64_t id, int64_t parent, const std::string& name)
{
    return File(new KVFileDescriptor(id, parent, true, name, 0, 0, 0, false, KVDataBlockList(), false));
}

// A file whose contents are `size` bytes of one value (no disk behind it).
File Filled(int64_t id, int64_t parent, const std::string& name, int64_t size, int32_t mtime = 1700000000)
{
    // A size of 0 leaves the block list empty, so such a file has a descriptor but no data behind
    // it.
    KVDataBlockList blocks;
    if (size > 0) {
        boost::shared_ptr<KVCommonDataBlock> block(new KVCommonDataBlock(0, 0, nullptr));
        block->SetFill(size, 'x');
        blocks.push_back(block);
    }
    // `mtime` fills both time parameters. It is a signed 32-bit count of seconds, so a test can
    // also pass a time before 1970, as the search test does with -100.
    return File(new KVFileDescriptor(id, parent, false, name, size, mtime, mtime, false, blocks, false));
}

// A file holding `bytes` in memory.
File Holding(int64_t id, int64_t parent, const std::string& name, const QByteArray& bytes)
{
    // The file's size is taken from the byte array, so size and contents agree. An empty array
    // gives a file of size 0 that still has a block, unlike Filled with size 0, which has none.
    boost::shared_ptr<KVNTFSResidentDataBlock> block(new KVNTFSResidentDataBlock);
    block->SetData(bytes.constData(), bytes.size());
    KVDataBlockList blocks{block};
    return File(new KVFileDescriptor(id, parent, false, name, bytes.size(), 1700000000, 1700000000, false, blocks,
                                     false));
}

Tree MakeTree(const std::vector<File>& files)
{
    // All files are inserted before the one BuildDirTree call that links them by their ids. An
    // empty list gives a tree with nothing below its root, the kind the page skips when it numbers
    // its trees.
    Tree tree(new KVDirTree);
    for (const File& f : files)
        tree->InsertFile(f);
    tree->BuildDirTree();
    return tree;
}

QByteArray Encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    // QImage writes through a QIODevice, so the buffer has to be opened for writing before save.
    // The encoder is chosen by `format`, not by a file name, and nothing touches the disk.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QStringList ChildTexts(QStandardItem* item)
{
    // Reads column 0 of the direct children only, in row order. Deeper levels and the size, time
    // and condition cells are left out, so an expected list names exactly one level.
    QStringList texts;
    for (int r = 0; r < item->rowCount(); ++r)
        texts << item->child(r, 0)->text();
    return texts;
}

QStandardItem* ChildNamed(QStandardItem* item, const QString& text)
{
    // The comparison is exact, including case, and the first matching row wins. Without a match
    // the result is null, so callers that go on to use the item either assert on it or look for a
    // folder they put there themselves.
    for (int r = 0; r < item->rowCount(); ++r)
        if (item->child(r, 0)->text() == text)
            return item->child(r, 0);
    return nullptr;
}

// Fixture for tests that drive one live page. SetUp shows the page, Build hands it scan results
// through g_AppStatus, and the helpers then act on its widgets and read back the model.
// g_AppStatus and g_UsrInfo are globals that outlive a test, so SetUp puts them in a known state
// and TearDown restores them; a test that changes other global state has to undo that itself.
class ResultPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before the page is created, so that whatever the page asks for already uses
        // this identity. The site is a loopback address, so requests stay on this machine.
        g_UsrInfo.SetIdentitySource([] {
            KVOnlineIdentity id;
            id.siteUrl = "http://127.0.0.1:1";
            return id;
        });
        g_AppStatus.SetLanguage(0);
        g_AppStatus.SetRecoveryType(KVAppStatus::Undelete);
        // Closes every message box and keeps its text.
        boxCloser_ = new QTimer;
        // A modal message box runs its own event loop inside the call that opened it, and this
        // timer keeps firing there. That is what lets a search that reports something return to
        // the test. The text is stored before accept() closes the box. Other modal widgets, such
        // as a progress dialog, fail the cast and are left alone.
        QObject::connect(boxCloser_, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                boxes_ << box->text();
                box->accept();
            }
        });
        boxCloser_->start(5);
        page_ = new KVRecoveryPage(nullptr);
        page_->resize(1000, 700);
        page_->show();
        // Rectangles, visibility and mouse positions are only meaningful once the window is laid
        // out and on the screen. If the wait fails, googletest skips the test body but still runs
        // TearDown, which is why the pointers start as null.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page_));
    }
    void TearDown() override
    {
        // The page goes first because its rows lead to descriptors by raw pointer (FileOf), while
        // the trees in g_AppStatus own those descriptors. Clearing the list first would leave a
        // live page pointing at freed files.
        delete page_;
        delete boxCloser_;
        g_AppStatus.dirTreeList.clear();
        g_AppStatus.SetRecoveryType(KVAppStatus::Undelete);
        g_AppStatus.SetLanguage(0);
        // Waits up to 20 seconds, with the event loop running, until the requests are completed
        // and no reply object is left. Only then is the identity source taken away, so a request
        // of this test cannot run into the next one.
        EXPECT_TRUE(QTest::qWaitFor([] { return g_UsrInfo.IsCompleted() && g_UsrInfo.LiveReplies() == 0; }, 20000));
        g_UsrInfo.SetIdentitySource(nullptr);
    }

    void Build(int type, const KVDirTreeList& trees)
    {
        // The recovery type and the trees have to be in g_AppStatus before initializePage, which
        // reads both to build the model. The list holds shared pointers, so the page works on the
        // same trees and files the test still holds; names and check marks set by the page can be
        // read from the test's own handles.
        g_AppStatus.SetRecoveryType(type);
        g_AppStatus.dirTreeList = trees;
        EXPECT_EQ(page_->initializePage(), 0);
    }

    QStandardItem* Item(const File& file) const
    {
        // Finds the row by descriptor identity, not by name, so files with equal names are told
        // apart. The walk covers the scan results only, never the search results, and gives null
        // when the file has no row, as for files in deep recovery.
        for (QStandardItem* item : itemsOf(page_->ResultRootItem()))
            if (page_->FileOf(item) == file.get())
                return item;
        return nullptr;
    }

    static std::vector<QStandardItem*> itemsOf(QStandardItem* item)
    {
        // Depth first: the item itself, then each child followed by everything below that child.
        // Only column 0 is followed, because that is where child rows hang and where the
        // descriptors are found.
        std::vector<QStandardItem*> all{item};
        for (int r = 0; r < item->rowCount(); ++r)
            for (QStandardItem* below : itemsOf(item->child(r, 0)))
                all.push_back(below);
        return all;
    }

    // A click on the item's check box as the user makes it: the mouse over
    // the view, at the item.
    void UserCheck(QAbstractItemView* view, QStandardItem* item, Qt::CheckState state)
    {
        // The item needs a rectangle in the view before the mouse can be put on it. The table
        // shows only the children of its root index, so the root becomes the item's parent; the
        // tree needs that parent expanded.
        if (view == page_->TableView())
            view->setRootIndex(item->parent()->index());
        else
            page_->TreeView()->expand(item->parent()->index());
        const QRect rect = view->visualRect(item->index());
        ASSERT_TRUE(rect.isValid());
        // The page takes a check change as the user's own only if the mouse is over the view and
        // its last position lies on the changed item. The move event supplies the position.
        QMouseEvent move(QEvent::MouseMove, rect.center(), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &move);
        // The attribute is set by hand because no real pointer is over the widget. It is cleared
        // right after the change, otherwise later setCheckState calls of a test could pass for
        // clicks and spread to other rows.
        view->setAttribute(Qt::WA_UnderMouse, true);
        item->setCheckState(state);
        view->setAttribute(Qt::WA_UnderMouse, false);
    }

    QStringList Search(int time, int size, int type, const QString& name, QString* box = nullptr)
    {
        // The three filters are set by combo index, where 0 means no limit. Callers therefore
        // depend on the order of the entries in each combo box, not on their wording.
        page_->TimeCombo()->setCurrentIndex(time);
        page_->SizeCombo()->setCurrentIndex(size);
        page_->TypeCombo()->setCurrentIndex(type);
        page_->NameEdit()->setText(name);
        // Emptied before the search, so that `box` receives only what this search reported.
        // Several boxes would be joined with "|" and thus fail a comparison with a single message.
        boxes_.clear();
        page_->search();
        if (box)
            *box = boxes_.join("|");
        return ChildTexts(page_->SearchRootItem());
    }

    void Preview(QStandardItem* item)
    {
        // The selection has to happen in the list, so the list is first moved to the item's
        // parent. Selecting the row is what starts the preview worker; the wait then runs the
        // event loop until the worker has ended.
        page_->TableView()->setRootIndex(item->parent()->index());
        page_->TableView()->selectionModel()->select(item->index(),
                                                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        ASSERT_TRUE(QTest::qWaitFor([this] { return !page_->PreviewThread()->isRunning(); }, 10000));
        QTest::qWait(20);  // the queued finished() reaches the page
    }

    // Created in SetUp without a parent widget, so the fixture owns both objects and TearDown
    // deletes them.
    KVRecoveryPage* page_ = nullptr;
    QTimer* boxCloser_ = nullptr;
    // Texts of the message boxes closed so far, oldest first. The timer appends to it and Search
    // empties it.
    QStringList boxes_;
};

}  // namespace

TEST_F(ResultPage, ModelOfAFatUndeleteScan)
{
    boost::shared_ptr<KVDisk> disk(new KVDisk(open_engine_record(kImages + "/mbr.img")));
    boost::shared_ptr<KVPartition> fat16;
    // The shift binds tighter than the comparison, so this looks for the partition that starts at
    // byte 1 << 20 = 1048576, one MiB into the image.
    for (const auto& p : disk->GetPartitions())
        if (p->GetOffset() == 1 << 20)
            fat16 = p;
    ASSERT_TRUE(fat16);
    KVDirTreeList trees;
    ASSERT_EQ(ScanDeletedFileRecord(trees, fat16.get(), disk.get()), 0);
    ASSERT_EQ(trees.size(), 1u);
    // Everything is checked before the page sees the trees. The selected count of 0 at the end of
    // the test therefore shows that building the page clears the marks, and not merely that nobody
    // had set them.
    for (const auto& t : trees)
        t->GetRoot()->SetCheckedRecursive(true);
    Build(KVAppStatus::Undelete, trees);

    QStandardItemModel* model = page_->Model();
    QStandardItem* top = page_->ResultRootItem();
    EXPECT_EQ(model->columnCount(), 4);
    EXPECT_EQ(model->horizontalHeaderItem(0)->text(), QString("文件名"));
    EXPECT_EQ(model->horizontalHeaderItem(2)->text(), QString("最后修改时间"));
    EXPECT_EQ(model->horizontalHeaderItem(3)->text(), QString("状态"));
    EXPECT_EQ(top->text(), QString("扫描到的文件"));
    EXPECT_EQ(top->checkState(), Qt::Unchecked);
    EXPECT_TRUE(top->flags() & Qt::ItemIsUserCheckable);
    EXPECT_EQ(ChildTexts(top), QStringList{"找到的文件_1"});
    // The visible name is also written back into the tree and its root descriptor, so code that
    // works from the trees finds the same name as the model shows.
    EXPECT_EQ(trees.front()->GetName(), "找到的文件_1");
    EXPECT_EQ(trees.front()->GetRoot()->GetName(), "找到的文件_1");

    QStandardItem* tree = top->child(0);
    // The tooltip counts all levels: the three entries directly below the tree plus one.txt inside
    // lddir make 4. The folder lddir in turn counts just its one file.
    EXPECT_EQ(tree->toolTip(), QString("包含4个子文件和目录"));
    QStringList names = ChildTexts(tree);
    // Sorted because the order in which the scan returned the entries is not what is being checked
    // here.
    names.sort();
    EXPECT_EQ(names, (QStringList{"Removed with a long name.txt", "eleted.txt", "lddir"}));
    QStandardItem* lddir = ChildNamed(tree, "lddir");
    ASSERT_TRUE(lddir);
    EXPECT_EQ(lddir->toolTip(), QString("包含1个子文件和目录"));
    EXPECT_EQ(ChildTexts(lddir), QStringList{"one.txt"});
    EXPECT_EQ(tree->child(lddir->row(), 1), nullptr);  // a folder row has no size or time

    QStandardItem* one = lddir->child(0);
    KVFileDescriptor* oneFile = page_->FileOf(one);
    ASSERT_TRUE(oneFile);
    EXPECT_EQ(lddir->child(0, 1)->text().toStdString(), oneFile->GetSizeString());
    EXPECT_EQ(lddir->child(0, 2)->text().toStdString(), oneFile->GetModifyTimeString());
    // Compared with the exact flag set: the cell can be selected, but it is neither enabled nor
    // editable nor checkable. Only the name cell in column 0 has a check box.
    EXPECT_EQ(lddir->child(0, 1)->flags(), Qt::ItemIsSelectable);
    // The engine judged every file of this scan whole: nothing is marked.
    for (QStandardItem* item : page_->FileItems()) {
        EXPECT_TRUE(page_->FileOf(item)->IsWhole());
        EXPECT_EQ(item->parent()->child(item->row(), 3)->text(), QString());
        EXPECT_EQ(item->toolTip(), QString());
    }

    // The tree shows the folders only; the list starts at the found trees.
    EXPECT_TRUE(page_->TreeView()->isRowHidden(0, lddir->index()));
    EXPECT_FALSE(page_->TreeView()->isRowHidden(lddir->row(), tree->index()));
    EXPECT_TRUE(page_->TreeView()->isRowHidden(page_->SearchRootItem()->row(), QModelIndex()));
    EXPECT_TRUE(page_->TreeView()->isColumnHidden(1));
    EXPECT_TRUE(page_->TreeView()->isColumnHidden(3));
    EXPECT_EQ(page_->TableView()->rootIndex(), top->index());
    // The three files are one.txt and the two text files beside lddir. Folders have rows in the
    // model but are not part of FileItems.
    EXPECT_EQ(page_->FileItems().size(), 3);
    EXPECT_TRUE(page_->IsTableShown());
    EXPECT_TRUE(page_->NameEdit()->isVisibleTo(page_));
    EXPECT_TRUE(page_->TitleLabel()->text().contains("小提示"));
    // Every descriptor starts unchecked, like every item.
    EXPECT_EQ(g_AppStatus.GetSelectedFileCount(), 0u);
}

TEST_F(ResultPage, TreesAreNumberedPerModeAndEmptyTreesSkipped)
{
    struct Case {
        int type;
        const char* prefix;
    };
    const Case cases[] = {
        {KVAppStatus::Undelete, "找到的文件_"},       {KVAppStatus::Unformat, "找到的文件_"},
        {KVAppStatus::PartRecovery, "找到的分区_"},   {KVAppStatus::RecbinRecovery, "回收站中找到的文件_"},
        {KVAppStatus::DeepRecovery, "找到的文件_"},   {KVAppStatus::USBRecovery, "找到的文件_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // New trees for each mode, because Build renames them. The empty one stands first to show
        // that a skipped tree uses up no number: the next tree is still called 1, and the empty
        // one keeps the name it had.
        Tree empty = MakeTree({});
        Tree a = MakeTree({Folder(10, 0, "a")});
        Tree b = MakeTree({Filled(11, 0, "b.txt", 3)});
        const std::string emptyName = empty->GetName();
        Build(c.type, {empty, a, b});
        const QString prefix = QString::fromUtf8(c.prefix);
        EXPECT_EQ(ChildTexts(page_->ResultRootItem()), (QStringList{prefix + "1", prefix + "2"}));
        EXPECT_EQ(a->GetName(), (prefix + "1").toStdString());
        EXPECT_EQ(b->GetName(), (prefix + "2").toStdString());
        EXPECT_EQ(empty->GetName(), emptyName);
    }
}

TEST_F(ResultPage, FoundPartitionsSayWhatTheyAre)
{
    // mbr.img's file systems, found again by the lost-partition search: each
    // tree tells its file system, its label and its size (mkfs made them).
    boost::shared_ptr<KVDisk> disk(new KVDisk(open_engine_record(kImages + "/mbr.img")));
    KVDirTreeList trees;
    // The trees come straight from the search and take their description from there; the page puts
    // the numbered prefix in front of it.
    ScanLostPartitions(trees, disk.get());
    Build(KVAppStatus::PartRecovery, trees);
    const QStringList texts = ChildTexts(page_->ResultRootItem());
    ASSERT_FALSE(texts.isEmpty());
    // A set, since the order in which the partitions are found does not matter. Only the running
    // numbers must follow the row order, which the prefix check in the loop takes care of.
    std::set<std::string> described;
    for (int i = 0; i < texts.size(); ++i) {
        // Number and description are separated by two spaces. The first row must begin with
        // "找到的分区_1  ", and what follows the prefix is the description that goes into the set.
        const QString prefix = QStringLiteral("找到的分区_%1  ").arg(i + 1);
        ASSERT_TRUE(texts[i].startsWith(prefix)) << texts[i].toStdString();
        described.insert(texts[i].mid(prefix.size()).toStdString());
    }
    EXPECT_EQ(described, (std::set<std::string>{"FAT16 \"MBRFAT16\" 16MB", "NTFS \"MBRNTFS\" 16MB",
                                                 "FAT32 \"MBRFAT32\" 40MB"}));
}

TEST_F(ResultPage, DeepRecoveryNamesFilesPerExtensionAndShowsTiles)
{
    File jpg = Folder(10, 0, "jpg");
    File png = Folder(20, 0, "png");
    File sub = Folder(30, 10, "more");
    std::vector<File> jpgs{Filled(11, 10, "f1.jpg", 10), Filled(12, 10, "f2.jpg", 10), Filled(13, 10, "f3.jpg", 10)};
    File pngFile = Filled(21, 20, "f9.png", 10);
    File bare = Filled(40, 0, "noext", 10);
    Build(KVAppStatus::DeepRecovery, {MakeTree({jpg, png, sub, jpgs[0], jpgs[1], jpgs[2], pngFile, bare})});

    // Each extension has its own counter starting at 0: the three jpg files become 0, 1 and 2, and
    // the png starts again at 0. A file without an extension keeps the dot, giving "file0.". The
    // original names are replaced.
    EXPECT_EQ(jpgs[0]->GetName(), "file0.jpg");
    EXPECT_EQ(jpgs[1]->GetName(), "file1.jpg");
    EXPECT_EQ(jpgs[2]->GetName(), "file2.jpg");
    EXPECT_EQ(pngFile->GetName(), "file0.png");
    EXPECT_EQ(bare->GetName(), "file0.");
    // Only folders in the model; the tooltips count folders alone.
    QStandardItem* tree = page_->ResultRootItem()->child(0);
    QStringList names = ChildTexts(tree);
    names.sort();
    EXPECT_EQ(names, (QStringList{"jpg", "png"}));
    // Three folders lie below the tree: jpg, png and "more" inside jpg. The last one is missing
    // from the list of direct children but is counted here, while the five files are not.
    EXPECT_EQ(tree->toolTip(), QString("包含3个子文件和目录"));
    EXPECT_TRUE(page_->FileItems().isEmpty());
    EXPECT_FALSE(page_->IsTableShown());
    EXPECT_FALSE(page_->NameEdit()->isVisibleTo(page_));
    EXPECT_FALSE(page_->SearchButton()->isVisibleTo(page_));
    EXPECT_FALSE(page_->TitleLabel()->text().contains("小提示"));

    // Choosing a folder in the tree fills the grid on a later tick.
    QStandardItem* jpgItem = ChildNamed(tree, "jpg");
    page_->TreeView()->selectionModel()->select(jpgItem->index(),
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // The selected folder is known at once, whereas ShownFolder follows only when the grid is
    // filled. Tests that look at tiles therefore have to wait for ShownFolder.
    EXPECT_EQ(page_->SelectedFolder(), jpg.get());
    EXPECT_TRUE(QTest::qWaitFor([&] { return page_->ShownFolder() == jpg.get(); }, 2000));
    EXPECT_EQ(page_->ThumbnailView()->GetThumbailWidget()->GetTiles().size(), 3);  // the subfolder gets none

    // Checking the shown folder ticks its tiles and marks its files.
    UserCheck(page_->TreeView(), jpgItem, Qt::Checked);
    for (const File& f : jpgs)
        EXPECT_TRUE(f->IsChecked());
    EXPECT_FALSE(pngFile->IsChecked());
    // Another folder marks its files directly.
    UserCheck(page_->TreeView(), ChildNamed(tree, "png"), Qt::Checked);
    // The png folder was never shown in the grid, so there are no tiles that could pass the check
    // on. Its file has to be marked all the same.
    EXPECT_TRUE(pngFile->IsChecked());
    // Three jpg files and one png. Checked folders do not count, and the file without an extension
    // was never checked.
    EXPECT_EQ(g_AppStatus.GetSelectedFileCount(), 4u);

    // A later undelete task has the list, the filter bar and the tip again.
    Build(KVAppStatus::Undelete, {MakeTree({Filled(5, 0, "x.txt", 3)})});
    EXPECT_TRUE(page_->IsTableShown());
    EXPECT_TRUE(page_->NameEdit()->isVisibleTo(page_));
    EXPECT_TRUE(page_->TitleLabel()->text().contains("小提示"));
    EXPECT_TRUE(page_->ThumbnailView()->GetThumbailWidget()->GetTiles().isEmpty());
}

TEST_F(ResultPage, ChoosingAnotherFolderStopsALoadWithinAHundredTiles)
{
    File big = Folder(10, 0, "big");
    File small = Folder(20, 0, "small");
    std::vector<File> all{big, small, Filled(21, 20, "s1.jpg", 5), Filled(22, 20, "s2.jpg", 5)};
    // 250 files are more than two batches of a hundred tiles, so the load of this folder cannot be
    // finished by the time the other folder is chosen.
    for (int i = 0; i < 250; ++i)
        all.push_back(Filled(100 + i, 10, "b.jpg", 5));
    Build(KVAppStatus::DeepRecovery, {MakeTree(all)});
    QStandardItem* tree = page_->ResultRootItem()->child(0);
    auto choose = [&](const char* name) {
        page_->TreeView()->selectionModel()->select(ChildNamed(tree, name)->index(),
                                                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    };

    // While the big folder loads, the user picks the small one.
    struct Watch : QObject {
        // Called for each child that is added to the tile container; the test sets it after the
        // counter it captures exists.
        std::function<void()> onTile;
        bool eventFilter(QObject*, QEvent* event) override
        {
            // Qt sends ChildAdded to a widget that gains a child, so each new tile is noticed
            // without a hook in the page. Returning false lets the event go on to the container as
            // usual.
            if (event->type() == QEvent::ChildAdded)
                onTile();
            return false;
        }
    } watch;
    int bigTiles = 0;
    watch.onTile = [&] {
        // The choice is queued at the 50th tile and not made directly, so it runs only when the
        // loading code next lets the event loop work. That happens after tile 100: tiles 51 to 100
        // are still added, then the new choice takes over.
        if (page_->ShownFolder() == big.get() && ++bigTiles == 50)
            QTimer::singleShot(0, [&] { choose("small"); });
    };
    page_->ThumbnailView()->GetThumbailWidget()->installEventFilter(&watch);
    choose("big");
    // Both conditions are needed: the small folder has to be the one shown, and no load may still
    // be running, or the tile count below could be read halfway.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page_->ShownFolder() == small.get() && !KVRecoveryPage::tilesLoading; },
                                3000));
    page_->ThumbnailView()->GetThumbailWidget()->removeEventFilter(&watch);
    // Exactly one batch: fewer would mean that the load gave way earlier, more that it went on
    // after the other folder was chosen. Tiles of the small folder are not counted, since
    // ShownFolder no longer equals `big` by then.
    EXPECT_EQ(bigTiles, 100);
    EXPECT_EQ(page_->ThumbnailView()->GetThumbailWidget()->GetTiles().size(), 2);
}

TEST_F(ResultPage, DeepScanOfADeviceGetsNumberedNames)
{
    mem_disk_options opt;
    opt.size = 2 << 20;
    boost::shared_ptr<KVDisk> disk(new KVDisk(mem_disk_new(opt)));
    // A reference to the bytes behind the disk record, so the contents can be changed after the
    // KVDisk exists. The buffer is filled with zeros first, which leaves the two pictures as the
    // only data to find.
    std::vector<uint8_t>& bytes = mem_disk_state_of(disk->GetDiskRecord())->bytes;
    bytes.assign(opt.size, 0);
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    const QByteArray jpg = Encoded(picture, "JPG");
    memcpy(bytes.data() + 8192, jpg.constData(), jpg.size());
    memcpy(bytes.data() + 65536, jpg.constData(), jpg.size());
    KVDirTreeList trees;
    // No partition is passed, only the disk. The offsets checked below are therefore positions
    // counted from the start of the device.
    DeepRecovery::DeepRecovery(trees, nullptr, disk.get(), true);
    Build(KVAppStatus::USBRecovery, trees);

    QStandardItem* tree = page_->ResultRootItem()->child(0);
    ASSERT_TRUE(tree);
    QStandardItem* jpgItem = ChildNamed(tree, "jpg");
    ASSERT_TRUE(jpgItem);
    KVFileList found = KVDirTree::GetChildren(page_->FileOf(jpgItem));
    // Both copies are expected although their bytes are identical; files are not merged by
    // content.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.front()->GetName(), "file0.jpg");
    EXPECT_EQ(found.back()->GetName(), "file1.jpg");
    // Numbered in the order they lie on the disk.
    EXPECT_EQ(found.front()->GetFirstBlockOffsetOnDiks(), 8192u);
    EXPECT_EQ(found.back()->GetFirstBlockOffsetOnDiks(), 65536u);
}

TEST_F(ResultPage, RecycleBinFolderIsNamedForTheLanguage)
{
    struct Case {
        int language;
        const char* top;
    };
    for (const Case& c : {Case{0, "回收站"}, Case{1, "Recycle_bin"}, Case{2, "Recycle_bin"}}) {
        SCOPED_TRACE(c.language);
        g_AppStatus.SetLanguage(c.language);
        // Two nested folders carry the same Chinese name. Renaming depends on the position
        // directly below the root, so the inner one has to keep its name in every language. The
        // folders are made anew per round because the page changes their names.
        File bin = Folder(10, 0, "回收站");
        File inner = Folder(11, 10, "回收站");
        Build(KVAppStatus::RecbinRecovery, {MakeTree({bin, inner, Filled(12, 11, "a.txt", 1)})});
        EXPECT_EQ(bin->GetName(), c.top);
        EXPECT_EQ(inner->GetName(), "回收站");  // only the top one
        EXPECT_EQ(ChildTexts(page_->ResultRootItem()->child(0)), QStringList{QString::fromUtf8(c.top)});
    }
}

TEST_F(ResultPage, BuildDialogShowsOnlyAboveAThousandDescriptors)
{
    // The root counts as a descriptor too: 999 files make 1000, which is not above the limit, and
    // 1000 files make 1001, which is.
    for (int files : {999, 1000}) {
        SCOPED_TRACE(files);
        std::vector<File> all;
        for (int i = 0; i < files; ++i)
            all.push_back(Filled(100 + i, 0, "f" + std::to_string(i) + ".bin", 1));
        bool shown = false;
        // Build returns only when the model is complete, so the dialog has to be looked for during
        // the work. Each inserted row gives an opportunity, and one sighting is enough to set
        // `shown`.
        auto watch = QObject::connect(page_->Model(), &QStandardItemModel::rowsInserted, [&] {
            for (auto* dialog : page_->findChildren<QProgressDialog*>())
                shown = shown || dialog->isVisible();
        });
        Build(KVAppStatus::Undelete, {MakeTree(all)});  // the root makes 1000 and 1001
        // The lambda refers to `shown`, which ends with this round. Left connected, it would write
        // to a dead variable when the next round inserts rows.
        QObject::disconnect(watch);
        EXPECT_EQ(shown, files == 1000);
        EXPECT_EQ(page_->FileItems().size(), files);
    }
}

TEST_F(ResultPage, ChecksSpreadDownAndUpOnlyFromTheUsersClick)
{
    // Two levels, A with B inside it, hold f1 and f2, while f3 lies beside A. This way a change
    // can be followed up through several parents and f3 shows whether it also leaks sideways.
    File a = Folder(10, 0, "A");
    File b = Folder(11, 10, "B");
    File f1 = Filled(12, 11, "f1.txt", 100);
    File f2 = Filled(13, 11, "f2.txt", 20);
    File f3 = Filled(14, 0, "f3.txt", 3);
    Build(KVAppStatus::Undelete, {MakeTree({a, b, f1, f2, f3})});
    QStandardItem* top = page_->ResultRootItem();
    QStandardItem* tree = top->child(0);
    auto checked = [&](const File& f) { return Item(f)->checkState() == Qt::Checked; };

    UserCheck(page_->TableView(), Item(f1), Qt::Checked);
    EXPECT_TRUE(f1->IsChecked());
    // The click on f1 checks every ancestor up to the top item but none of the other files. The
    // count and size below stay at one file and 100 bytes, as checked folders add nothing.
    EXPECT_TRUE(checked(b) && checked(a));
    EXPECT_EQ(tree->checkState(), Qt::Checked);
    EXPECT_EQ(top->checkState(), Qt::Checked);
    EXPECT_FALSE(checked(f2) || checked(f3));
    EXPECT_EQ(g_AppStatus.GetSelectedFileCount(), 1u);
    EXPECT_EQ(g_AppStatus.GetSelectedSize(), 100u);

    // A folder stays checked while one of its children is.
    UserCheck(page_->TableView(), Item(f2), Qt::Checked);
    // With f2 checked as well, unchecking f1 leaves B checked. Only when f2 goes too does B lose
    // its last checked child, and the change then runs up through A to the top.
    UserCheck(page_->TableView(), Item(f1), Qt::Unchecked);
    EXPECT_TRUE(checked(b));
    UserCheck(page_->TableView(), Item(f2), Qt::Unchecked);
    EXPECT_FALSE(checked(b) || checked(a));
    EXPECT_EQ(top->checkState(), Qt::Unchecked);
    EXPECT_EQ(g_AppStatus.GetSelectedFileCount(), 0u);

    // A folder takes everything below it.
    UserCheck(page_->TreeView(), Item(a), Qt::Checked);
    EXPECT_TRUE(checked(b) && checked(f1) && checked(f2));
    EXPECT_TRUE(f1->IsChecked() && f2->IsChecked() && b->IsChecked());
    EXPECT_FALSE(checked(f3));
    // f1 and f2 together: 100 + 20 = 120 bytes. The folders A and B are checked too but add no
    // size.
    EXPECT_EQ(g_AppStatus.GetSelectedSize(), 120u);
    UserCheck(page_->TreeView(), Item(a), Qt::Unchecked);
    EXPECT_EQ(tree->checkState(), Qt::Unchecked);

    // A change the mouse did not make sets its own descriptor only.
    Item(f3)->setCheckState(Qt::Checked);
    EXPECT_TRUE(f3->IsChecked());
    EXPECT_EQ(tree->checkState(), Qt::Unchecked);
    // Nor does one made with the mouse over another row.
    UserCheck(page_->TableView(), Item(f3), Qt::Unchecked);
    page_->TableView()->setAttribute(Qt::WA_UnderMouse, true);
    // The user's click on f3 just above left the list at the tree's own level, where A and f3 are
    // both rows, so A has a rectangle to point at. The mouse is then over the view but not on the
    // changed row, and the change must not spread to the parent.
    page_->TableView()->lastMousePos = page_->TableView()->visualRect(Item(a)->index()).center();
    Item(f3)->setCheckState(Qt::Checked);
    page_->TableView()->setAttribute(Qt::WA_UnderMouse, false);
    EXPECT_EQ(tree->checkState(), Qt::Unchecked);
}

TEST_F(ResultPage, SearchFilters)
{
    // Read once, so that all the ages below refer to the same moment. 23 and 25 hours lie on
    // either side of one day, 6 days within a week, 30 days beyond it, and 400 days outside even
    // the longest class tried here.
    const int32_t now = static_cast<int32_t>(QDateTime::currentDateTime().toTime_t());
    const int32_t hour = 3600;
    File docs = Folder(10, 0, "docs");
    std::vector<File> files{
        Filled(11, 10, "annual REPORT.doc", 5000, now - 2 * hour),
        Filled(12, 10, "exact.bin", 1048576, now - 30 * 24 * hour),
        Filled(13, 0, "huge.iso", 104857601, now - 400 * 24 * hour),
        Filled(14, 0, "clip.wma", 102400, now - 23 * hour),
        Filled(15, 0, "song.mid", 10, now - 25 * hour),
        Filled(16, 0, "x.AVI", 10, now - 6 * 24 * hour),
        Filled(17, 0, "old.txt", 10, -100),
        Filled(18, 0, "<img src=/etc/passwd>", 10, now),
    };
    // The folder is inserted as well but never appears in an expected list, since a search returns
    // files only.
    std::vector<File> all{docs};
    all.insert(all.end(), files.begin(), files.end());
    Build(KVAppStatus::Undelete, {MakeTree(all)});

    struct Case {
        int time, size, type;
        const char* name;
        QStringList found;
    };
    // All files but old.txt, whose time is negative. No filter finds it, not even the one with
    // every limit off.
    const QStringList everything{"annual REPORT.doc", "exact.bin", "huge.iso", "clip.wma",
                                 "song.mid", "x.AVI", "<img src=/etc/passwd>"};
    // Each row gives the time, size and type index, the name text and the files expected. Size
    // bounds overlap: 102400 bytes is in classes 1 and 2, and 1048576 in classes 2 and 3. Spaces
    // around the name are ignored and case does not matter, but white space inside it must match.
    // Types overlap as well: clip.wma is in classes 3 and 4.
    const Case cases[] = {
        {0, 0, 0, "", everything},  // a time before 1970 is never found
        {0, 0, 0, "  report  ", {"annual REPORT.doc"}},
        {0, 0, 0, "REPORT\t doc", {}},
        {0, 0, 0, "<IMG", {"<img src=/etc/passwd>"}},
        {0, 1, 0, "", {"annual REPORT.doc", "clip.wma", "song.mid", "x.AVI", "<img src=/etc/passwd>"}},
        {0, 2, 0, "", {"exact.bin", "clip.wma"}},  // a bound belongs to both classes
        {0, 3, 0, "", {"exact.bin"}},
        {0, 4, 0, "", {"huge.iso"}},
        {1, 0, 0, "", {"annual REPORT.doc", "clip.wma", "<img src=/etc/passwd>"}},
        {2, 0, 0, "", {"annual REPORT.doc", "clip.wma", "song.mid", "x.AVI", "<img src=/etc/passwd>"}},
        {4, 0, 0, "", {"annual REPORT.doc", "exact.bin", "clip.wma", "song.mid", "x.AVI", "<img src=/etc/passwd>"}},
        {0, 0, 1, "", {"annual REPORT.doc"}},
        {0, 0, 2, "", {}},
        {0, 0, 3, "", {"clip.wma", "song.mid", "x.AVI"}},
        {0, 0, 4, "", {"clip.wma"}},
        {0, 0, 5, "", {"huge.iso"}},
        {1, 1, 3, "CLIP", {"clip.wma"}},
    };
    // Results come in the order of the file rows: a folder's files first.
    auto inModelOrder = [&](const QStringList& names) {
        // Sorts the expected names by going through the model's file rows, so the table above need
        // not know the row order. A name that has no row is dropped here.
        QStringList ordered;
        for (QStandardItem* item : page_->FileItems())
            if (names.contains(item->text()))
                ordered << item->text();
        return ordered;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.time) + "/" + std::to_string(c.size) + "/" + std::to_string(c.type) + "/" +
                     c.name);
        const QStringList expected = inModelOrder(c.found);
        // Catches such a dropped name. Without it, a misspelt entry in the table would only
        // shorten the expected list.
        ASSERT_EQ(expected.size(), c.found.size());
        QString box;
        EXPECT_EQ(Search(c.time, c.size, c.type, QString::fromUtf8(c.name), &box), expected);
        // After a search the list shows the search results, even if nothing was found; in that
        // case the message box appears as well.
        EXPECT_EQ(page_->TableView()->rootIndex(), page_->SearchRootItem()->index());
        EXPECT_EQ(box, expected.isEmpty() ? QString("没有找到符合条件的文件。") : QString());
    }
    // A result row is a copy of its file row, unchecked.
    Search(0, 0, 0, "report");
    QStandardItem* result = page_->SearchRootItem()->child(0);
    // The copy leads back to its source row through SearchOrigin, and this link is how a check
    // mark on a result reaches the real file.
    EXPECT_EQ(page_->SearchOrigin(result), Item(files[0]));
    EXPECT_EQ(result->checkState(), Qt::Unchecked);
    EXPECT_EQ(page_->SearchRootItem()->child(0, 1)->text().toStdString(), files[0]->GetSizeString());
}

TEST_F(ResultPage, CheckingASearchResultChecksItsSourceOnly)
{
    File docs = Folder(10, 0, "docs");
    File report = Filled(11, 10, "report.doc", 50);
    Build(KVAppStatus::Undelete, {MakeTree({docs, report, Filled(12, 10, "other.doc", 5)})});
    ASSERT_EQ(Search(0, 0, 0, "report"), QStringList{"report.doc"});
    QStandardItem* result = page_->SearchRootItem()->child(0);
    // The click lands on the result row, and the page passes it on to the source row. There it
    // counts as a change the mouse did not make, so the file is checked but its folder docs is
    // not, unlike a click on the source row itself.
    UserCheck(page_->TableView(), result, Qt::Checked);
    EXPECT_EQ(Item(report)->checkState(), Qt::Checked);
    EXPECT_TRUE(report->IsChecked());
    EXPECT_EQ(Item(docs)->checkState(), Qt::Unchecked);
    EXPECT_EQ(g_AppStatus.GetSelectedFileCount(), 1u);
}

TEST_F(ResultPage, ReturnSearchesWhileTheListIsShown)
{
    struct Case {
        int type;
        bool combo;
        Qt::Key key;
        bool searches;
    };
    const Case cases[] = {
        {KVAppStatus::Undelete, false, Qt::Key_Return, true},
        {KVAppStatus::Undelete, true, Qt::Key_Enter, true},
        {KVAppStatus::Undelete, false, Qt::Key_A, false},
        {KVAppStatus::DeepRecovery, false, Qt::Key_Return, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.key));
        Build(c.type, {MakeTree({Folder(10, 0, "d"), Filled(11, 10, "a.txt", 1)})});
        // The key A of an earlier case leaves a letter in the field. Were it kept, it would filter
        // the results of the next search.
        page_->NameEdit()->clear();
        // The keys are sent either to the name field or to a combo box, since Return has to start
        // the search from both.
        QWidget* target = c.combo ? static_cast<QWidget*>(page_->SizeCombo()) : page_->NameEdit();
        // Key_Enter is the key on the number pad and arrives with the keypad modifier, while
        // Key_Return is the main one.
        QTest::keyClick(target, c.key, c.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        QTest::qWait(1);
        // If no search ran, the list still shows the scan results and the search root has no rows.
        // If one ran, it holds one row, a.txt, because the folder is not a result.
        EXPECT_EQ(page_->TableView()->rootIndex() == page_->SearchRootItem()->index(), c.searches);
        EXPECT_EQ(page_->SearchRootItem()->rowCount(), c.searches && c.type == KVAppStatus::Undelete ? 1 : 0);
    }
    // The line edit still gets its keys.
    QTest::keyClick(page_->NameEdit(), Qt::Key_A);
    EXPECT_EQ(page_->NameEdit()->text(), QString("a"));
}

TEST_F(ResultPage, FolderSelectionAndDoubleClickMoveTheList)
{
    File full = Folder(10, 0, "full");
    File empty = Folder(20, 0, "empty");
    File inner = Folder(11, 10, "inner");
    Build(KVAppStatus::Undelete, {MakeTree({full, empty, inner, Filled(12, 10, "a.txt", 1),
                                            Filled(13, 10, "b.txt", 1), Filled(14, 11, "c.txt", 1)})});
    KVTreeView* tree = page_->TreeView();
    KVTableView* list = page_->TableView();
    auto choose = [&](const File& f) {
        tree->selectionModel()->select(Item(f)->index(),
                                       QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    };
    choose(full);
    EXPECT_EQ(list->rootIndex(), Item(full)->index());
    // inner, a.txt and b.txt: the row count includes the subfolder but not c.txt inside it.
    EXPECT_EQ(KVRecoveryPage::lastFolderRowCount, 3);
    choose(empty);
    EXPECT_EQ(list->rootIndex(), Item(full)->index());  // the root stays, its rows hide
    // The first and the last of the three rows are checked, to catch a loop over the rows that
    // stops early. Choosing the full folder again must bring them back.
    EXPECT_TRUE(list->isRowHidden(0) && list->isRowHidden(2));
    EXPECT_EQ(KVRecoveryPage::lastFolderRowCount, 0);
    choose(full);
    EXPECT_FALSE(list->isRowHidden(0) || list->isRowHidden(2));

    // Double clicks: a file or empty space change nothing, a folder opens.
    const QModelIndex fileRow = Item(full)->child(0)->text() == "inner" ? Item(full)->child(1)->index()
                                                                       : Item(full)->child(0)->index();
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualRect(fileRow).center());
    EXPECT_EQ(list->rootIndex(), Item(full)->index());
    // A point just above the lower edge, well below the three rows, so no index lies under the
    // mouse.
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(5, list->viewport()->height() - 5));
    EXPECT_EQ(list->rootIndex(), Item(full)->index());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                       list->visualRect(Item(inner)->index()).center());
    // Opening a folder in the list also expands it in the tree, so both views keep showing the
    // same place.
    EXPECT_EQ(list->rootIndex(), Item(inner)->index());
    EXPECT_TRUE(tree->isExpanded(Item(inner)->index()));
}

TEST_F(ResultPage, ListColumnsGetTheirWidthsWhenTheyAppear)
{
    // The top level lists the trees by name only; a folder brings the size,
    // time and condition columns, which must not start at the header's
    // default width.
    File top = Folder(10, 0, "top");
    File inner = Folder(11, 10, "inner");
    File file = Filled(12, 11, "a.txt", 1, 1700000000);
    Build(KVAppStatus::Undelete, {MakeTree({top, inner, file, Filled(13, 10, "b.txt", 1)})});
    KVTableView* list = page_->TableView();
    // The step into the inner folder and back checks that the widths hold at each change of the
    // root index and not just at the first.
    for (const File& folder : {top, inner, top}) {
        SCOPED_TRACE(folder->GetName());
        list->setRootIndex(Item(folder)->index());
        ASSERT_EQ(list->horizontalHeader()->count(), 4);
        EXPECT_EQ(list->columnWidth(0), 200);
        EXPECT_EQ(list->columnWidth(1), 100);
        EXPECT_EQ(list->columnWidth(2), 200);
        EXPECT_NE(list->columnWidth(3), list->horizontalHeader()->defaultSectionSize());
    }
    // The date is not cut.
    list->setRootIndex(Item(inner)->index());
    const QString time = QString::fromStdString(file->GetModifyTimeString());
    // The margin of 10 pixels allows for the space a cell keeps around its text; a width equal to
    // the text alone would still cut it.
    EXPECT_LT(list->fontMetrics().horizontalAdvance(time), list->columnWidth(2) - 10);

    // On a small screen the time gives up room first: the condition column
    // stays in sight, the date whole; wide again, the time is whole again.
    for (int width : {800, 1000}) {
        SCOPED_TRACE(width);
        page_->resize(width, 700);
        // The new window size reaches the list through events, so these have to run before the
        // widths are read.
        QCoreApplication::processEvents();
        int sum = 0;
        for (int c = 0; c < 4; ++c)
            sum += list->columnWidth(c);
        EXPECT_LE(sum, list->viewport()->width());
        // The first ten characters of the time are taken as the date. They must fit even at the
        // narrow width, where the rest of the time may be cut.
        EXPECT_LT(list->fontMetrics().horizontalAdvance(time.left(10)), list->columnWidth(2) - 10);
        // Compares two truth values: at 1000 the column must be 200 wide again, and at 800 it must
        // have some other width.
        EXPECT_EQ(list->columnWidth(2) == 200, width == 1000);
    }
}

TEST_F(ResultPage, FilesNotWholeAreMarkedInTheListTheSearchAndTheTiles)
{
    // Each reason's word, and the words that begin the tip's lines: every
    // reason set, worst first; the word shown is the worst reason's.
    const struct {
        // The verdicts are bits that can be combined. The mark shows one word for the worst of
        // them, while the tip has one line for each bit set, worst first: guessed, partial and
        // damaged together show "Damaged" but explain all three.
        uint8_t verdict;
        const char* word[2];  // Chinese, English; empty: no mark
        std::vector<const char*> tipWords[2];
    } cases[] = {
        {VerdictWhole, {"", ""}, {{}, {}}},
        {VerdictOverwritten, {"已被覆盖", "Overwritten"}, {{"已被覆盖"}, {"Overwritten"}}},
        {VerdictGuessed, {"部分为推测", "Guessed"}, {{"部分为推测"}, {"Guessed"}}},
        {VerdictDamaged, {"已损坏", "Damaged"}, {{"已损坏"}, {"Damaged"}}},
        {VerdictPartial, {"不完整", "Partial"}, {{"不完整"}, {"Partial"}}},
        {VerdictGuessed | VerdictOverwritten, {"已被覆盖", "Overwritten"},
         {{"已被覆盖", "部分为推测"}, {"Overwritten", "Guessed"}}},
        {VerdictGuessed | VerdictPartial | VerdictDamaged, {"已损坏", "Damaged"},
         {{"已损坏", "不完整", "部分为推测"}, {"Damaged", "Partial", "Guessed"}}},
    };
    const char* const separator[] = {"：", ": "};
    QTranslator english;
    // Loaded from the program's own resources and declared outside the loop. It is installed only
    // for the English round, and the page is built after that, so its texts come out translated.
    ASSERT_TRUE(english.load(QStringLiteral(":/tavrosk.qm")));
    for (int language : {0, 1}) {
        SCOPED_TRACE(language);
        if (language == 1)
            QCoreApplication::installTranslator(&english);
        g_AppStatus.SetLanguage(language);
        // A folder holding a file of each case, the case's index + 11 its ID.
        File folder;
        std::vector<File> files;
        // Makes new descriptors with every call. A round builds the page twice, and the deep
        // recovery build renames its files, so the same objects cannot serve both.
        auto makeTree = [&] {
            folder = Folder(10, 0, "found");
            files.clear();
            std::vector<File> all{folder};
            for (const auto& c : cases) {
                // The id stores the index of the case: the first file gets 11, the third 13.
                // Further down, cases[id - 11] leads from any row or tile back to its expectation,
                // whatever order they appear in.
                files.push_back(Filled(11 + static_cast<int64_t>(files.size()), 10, "f.jpg", 10));
                files.back()->AddVerdict(c.verdict);
                all.push_back(files.back());
            }
            return MakeTree(all);
        };
        // What a row or a tile shows of the case's file.
        auto expectMark = [&](const auto& c, const QString& word, const QString& tip, bool hasIcon) {
            EXPECT_EQ(word, QString::fromUtf8(c.word[language]));
            EXPECT_EQ(hasIcon, c.verdict != VerdictWhole);
            // Splitting an empty string would give one empty line, so an empty tip is turned into
            // an empty list to match the case without words.
            const QStringList lines = tip.isEmpty() ? QStringList() : tip.split(QLatin1Char('\n'));
            ASSERT_EQ(lines.size(), static_cast<int>(c.tipWords[language].size())) << tip.toStdString();
            for (int i = 0; i < lines.size(); ++i) {
                const QString start = QString::fromUtf8(c.tipWords[language][i]) + QString::fromUtf8(separator[language]);
                EXPECT_TRUE(lines[i].startsWith(start)) << lines[i].toStdString();
                // More than ten characters must follow the word and its separator, so a line that
                // only repeats the verdict without explaining it fails.
                EXPECT_GT(lines[i].size(), start.size() + 10) << "no explanation: " << lines[i].toStdString();
            }
        };

        Build(KVAppStatus::Undelete, {makeTree()});
        EXPECT_EQ(page_->Model()->horizontalHeaderItem(3)->text(),
                  QString::fromUtf8(language == 0 ? "状态" : "Condition"));
        EXPECT_TRUE(page_->TreeView()->isColumnHidden(3));
        KVTableView* list = page_->TableView();
        list->setRootIndex(Item(folder)->index());
        ASSERT_EQ(list->horizontalHeader()->count(), 4);
        EXPECT_FALSE(list->isColumnHidden(3));
        // The heading and every word, with the mark's icon, fit the column.
        const int icon = list->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, list);
        EXPECT_GT(list->columnWidth(3), QFontMetrics(list->horizontalHeader()->font())
                                              .horizontalAdvance(page_->Model()->horizontalHeaderItem(3)->text()));
        for (size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(VerdictText(cases[i].verdict));
            QStandardItem* name = Item(files[i]);
            ASSERT_TRUE(name);
            QStandardItem* condition = name->parent()->child(name->row(), 3);
            ASSERT_TRUE(condition);
            expectMark(cases[i], condition->text(), condition->toolTip(), !condition->icon().isNull());
            EXPECT_EQ(name->toolTip(), condition->toolTip());
            // The name's icon carries the sign too, the column may be out of sight.
            EXPECT_EQ(name->icon().cacheKey() == Item(files[0])->icon().cacheKey(), cases[i].verdict == VerdictWhole);
            EXPECT_GT(list->columnWidth(3), list->fontMetrics().horizontalAdvance(condition->text()) + icon);
            // Readable, not greyed out like the other cells.
            if (!condition->text().isEmpty())
                EXPECT_EQ(condition->foreground().color(), QColor(0xb0, 0x10, 0x10));
        }

        // A search result row carries its file's mark.
        const QStringList found = Search(0, 0, 0, "f.jpg");
        ASSERT_EQ(found.size(), static_cast<int>(files.size()));
        for (int r = 0; r < found.size(); ++r) {
            QStandardItem* row = page_->SearchRootItem()->child(r, 0);
            // Goes from the result row to its source row, from there to the file, and by the
            // file's id to its case. The row order of the results therefore does not matter.
            const auto& c = cases[page_->FileOf(page_->SearchOrigin(row))->GetID() - 11];
            QStandardItem* condition = page_->SearchRootItem()->child(r, 3);
            ASSERT_TRUE(condition);
            expectMark(c, condition->text(), condition->toolTip(), !condition->icon().isNull());
        }

        // The tiles of a signature scan: the word in the picture's corner.
        Build(KVAppStatus::DeepRecovery, {makeTree()});
        page_->TreeView()->selectionModel()->select(ChildNamed(page_->ResultRootItem()->child(0), "found")->index(),
                                                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        ASSERT_TRUE(QTest::qWaitFor([&] { return page_->ShownFolder() == folder.get(); }, 2000));
        const QList<KVFileWidget*> tiles = page_->ThumbnailView()->GetThumbailWidget()->GetTiles();
        // Seven tiles fit into a single batch of the loading code, so the grid is complete once
        // the folder is shown.
        ASSERT_EQ(tiles.size(), static_cast<int>(files.size()));
        for (KVFileWidget* tile : tiles) {
            const auto& c = cases[tile->GetFileDescriptor()->GetID() - 11];
            SCOPED_TRACE(VerdictText(c.verdict));
            QLabel* mark = tile->VerdictLabel();
            // isVisibleTo asks whether the label would show if the tile did, so the answer does
            // not depend on the tile being scrolled into view.
            EXPECT_EQ(mark->isVisibleTo(tile), c.verdict != VerdictWhole);
            expectMark(c, mark->isVisibleTo(tile) ? mark->text() : QString(), mark->toolTip(),
                       mark->isVisibleTo(tile));
            // Whole, inside the picture.
            EXPECT_GE(mark->width(), mark->sizeHint().width());
            // The label's geometry is given in its parent's coordinates, so it can be compared
            // with the parent's own rectangle. Together with the width check this means the word
            // is neither cut nor sticking out.
            EXPECT_TRUE(mark->parentWidget()->rect().contains(mark->geometry())) << mark->width();
        }
        // The tiles let go of the files before the next round frees them.
        page_->StopWork();
        // Translators belong to the application, not the page, so this one would otherwise still
        // act in the tests that follow.
        if (language == 1)
            QCoreApplication::removeTranslator(&english);
    }
}

TEST_F(ResultPage, ResizeHidesThePreview)
{
    // The panel is shown directly, without a file, so that only the resize can be what hides it.
    page_->PreviewView()->show();
    page_->resize(900, 650);
    QTest::qWait(10);
    EXPECT_FALSE(page_->PreviewView()->isVisible());
}

TEST_F(ResultPage, PreviewShowsTextAndPictures)
{
    QImage photo(4000, 3000, QImage::Format_RGB32);
    photo.fill(Qt::red);
    // The text looks like an HTML tag on purpose: shown as rich text, it would vanish or load
    // something instead of appearing letter by letter.
    File notes = Holding(11, 10, "notes.txt", "<img src=/etc/passwd> hello");
    File picture = Holding(12, 10, "photo.PNG", Encoded(photo, "PNG"));
    File fake = Holding(13, 10, "fake.jpeg", "not a picture");
    File none = Holding(14, 10, "gone.png", QByteArray());
    File folder = Folder(10, 0, "docs");
    Build(KVAppStatus::Undelete, {MakeTree({folder, notes, picture, fake, none})});
    KVPreviewView* view = page_->PreviewView();
    KVPreviewWidget* display = view->Display();

    Preview(Item(notes));
    ASSERT_TRUE(view->isVisible());
    EXPECT_EQ(display->text(), QString("<img src=/etc/passwd> hello"));
    EXPECT_EQ(display->textFormat(), Qt::PlainText);
    EXPECT_TRUE(display->PreviewPixmap().isNull());
    QWidget* panel = page_->TableView()->parentWidget();
    EXPECT_EQ(view->pos(), QPoint(static_cast<int>(panel->x() + panel->width() - 1.01 * 300), panel->y() + 110));

    Preview(Item(picture));
    ASSERT_TRUE(view->isVisible());
    // The picture is scaled while painting, so grab() has to force a paint before the pixmap's
    // size is read.
    display->grab();  // drawn: scaled into 94 % of the display, keeping its shape
    const QPixmap shown = display->PreviewPixmap();
    ASSERT_FALSE(shown.isNull());
    EXPECT_LE(shown.width(), 0.94 * display->width());
    EXPECT_LE(shown.height(), 0.94 * display->height());
    // The source has the shape 4:3, so three quarters of the width should equal the height. The
    // two pixels allow for rounding.
    EXPECT_NEAR(shown.width() * 3.0 / 4.0, shown.height(), 2.0);

    // Not a picture: the type's icon.
    Preview(Item(fake));
    EXPECT_TRUE(view->isVisible());
    const QImage icon(g_AppStatus.GetPublicImagePath() + QStringLiteral("JPEG.png"));
    ASSERT_FALSE(icon.isNull());
    // The expected icon also goes through a pixmap and back, so that both images went through the
    // same conversion before the comparison.
    EXPECT_EQ(display->PreviewPixmap().toImage(), QPixmap::fromImage(icon).toImage());
    {
        // Only the icon is drawn: the text of an earlier file, still the
        // label's, is not.
        const QImage shownWithText = display->grab().toImage();
        const QString earlier = display->text();
        display->setText(QString());
        // Two renderings are compared, one with the old text still in the label and one with it
        // removed. They are equal only if the text is not painted. Afterwards the text is put
        // back, so the following steps start from the real state.
        EXPECT_EQ(shownWithText, display->grab().toImage());
        display->setText(earlier);
    }

    // No bytes to read: nothing to show.
    Preview(Item(none));
    EXPECT_FALSE(view->isVisible());

    // A folder row hides the panel.
    Preview(Item(notes));
    ASSERT_TRUE(view->isVisible());
    // Preview() cannot be used for this step, as no worker is meant to run for a folder. The list
    // is moved by hand to the level where the folder is a row.
    page_->TableView()->setRootIndex(page_->ResultRootItem()->child(0)->index());
    page_->TableView()->selectionModel()->select(Item(folder)->index(), QItemSelectionModel::ClearAndSelect |
                                                                            QItemSelectionModel::Rows);
    EXPECT_FALSE(view->isVisible());
}

TEST_F(ResultPage, ArchiveListingShowsMemberNamesLiterally)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString member = "<img src=/etc/passwd>.txt";  // a path inside the archive
    // The slash in the name splits it into directories: "<img src=" holds "etc", which holds
    // "passwd>.txt". The directories must exist before the file can be made.
    ASSERT_TRUE(QDir(dir.path()).mkpath("<img src=/etc"));
    QFile made(dir.filePath(member));
    ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    made.write("x");
    // Closing writes the buffered byte to the disk before the zip tool, a separate process, reads
    // the file.
    made.close();
    const QString archive = dir.filePath("a.zip");
    // The single quotes keep the shell from taking the space and the angle brackets in the name as
    // syntax. Changing the directory first makes the stored path a relative one.
    ASSERT_EQ(std::system(("cd '" + dir.path().toStdString() + "' && zip -q a.zip '" + member.toStdString() + "'").c_str()),
              0)
        << "the zip tool (scripts/install-deps.sh) is needed";
    QFile zip(archive);
    ASSERT_TRUE(zip.open(QIODevice::ReadOnly));
    File file = Holding(11, 10, "a.zip", zip.readAll());
    Build(KVAppStatus::Undelete, {MakeTree({Folder(10, 0, "d"), file})});

    Preview(Item(file));
    KVPreviewWidget* display = page_->PreviewView()->Display();
    ASSERT_TRUE(page_->PreviewView()->isVisible());
    EXPECT_EQ(display->textFormat(), Qt::RichText);  // the listing's "<br>" breaks lines
    QTextDocument shown;
    // Renders the listing as HTML and reads back the plain text. The name survives only if its
    // angle brackets were escaped in the listing. Trimming removes the line break around the
    // single entry.
    shown.setHtml(display->text());
    EXPECT_EQ(shown.toPlainText().trimmed(), member);
}

TEST_F(ResultPage, PreviewWorkerResults)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        int64_t fill;  // a file of this many filler bytes instead
        // Whether the worker leaves a result at all. `text` and `image` then tell which kind: an
        // invalid size stands for no picture.
        bool ready;
        bool text;
        QSize image;
    };
    QImage small(20, 10, QImage::Format_RGB32);
    small.fill(Qt::blue);
    QImage wide(2400, 300, QImage::Format_RGB32);
    wide.fill(Qt::green);
    QImage photo(4000, 3000, QImage::Format_RGB32);
    photo.fill(Qt::red);
    // The type icons (and "file.png" for types without one) are all this size.
    const QSize icon = QImage(g_AppStatus.GetPublicImagePath() + QStringLiteral("file.png")).size();
    // An icon that failed to load would have the size 0 by 0 and make the icon cases below pass or
    // fail for the wrong reason.
    ASSERT_TRUE(icon.isValid());
    // Large pictures are reduced to a width of 1000 and keep their shape: 2400 by 300 becomes 1000
    // by 125, and 4000 by 3000 becomes 1000 by 750. The picture of 20 by 10 is not enlarged.
    // Extensions match in any case.
    const Case cases[] = {
        {"a.txt", "plain words", 0, true, true, QSize()},
        {"a.bmp", Encoded(small, "BMP"), 0, true, false, QSize(20, 10)},
        {"a.Jpg", Encoded(wide, "JPG"), 0, true, false, QSize(1000, 125)},
        {"photo.png", Encoded(photo, "PNG"), 0, true, false, QSize(1000, 750)},
        {"a.gif", "GIF89a but nothing after", 0, true, false, icon},  // the type's icon
        {"a.png", QByteArray(), 0, false, false, QSize()},             // nothing read: no result
        {"big.jpg", QByteArray(), 104857601, true, false, icon},       // above 100 MiB: never read
        {"a.unknowntype", "x", 0, true, false, icon},
    };
    KVPreviewView view;
    KVPreviewThread thread;
    // The worker writes its results into the view it is given, so it can be tested with a bare
    // view and no page.
    thread.view = &view;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        File f = c.fill ? Filled(1, 0, c.name, c.fill) : Holding(1, 0, c.name, c.bytes);
        // Only a raw pointer is handed over. The wait further down has to end before `f` goes out
        // of scope at the end of the round.
        thread.file = f.get();
        thread.start();
        ASSERT_TRUE(thread.wait(10000));
        EXPECT_FALSE(thread.IsRunning());
        // The result fields are shared with the worker and guarded by this lock. It is held to the
        // end of the round, which also covers the resetting.
        QMutexLocker locker(&view.lock);
        EXPECT_EQ(view.ready, c.ready);
        EXPECT_EQ(!view.previewText.isEmpty(), c.text);
        // A default QSize is -1 by -1, whereas a null image reports 0 by 0, so the expectation is
        // converted before comparing.
        EXPECT_EQ(view.previewImage.size(), c.image.isValid() ? c.image : QSize(0, 0));
        // A type icon with no picture of ours leaves its type for the desktop's icon.
        EXPECT_EQ(view.previewIconType.has_value(), c.ready && !c.text && !c.image.isValid());
        // The contents are emptied so that a result cannot be mistaken for that of the next case.
        // `ready` is left as it is: the run for the empty a.png has to turn it off by itself after
        // a case that had set it.
        view.previewText.clear();
        view.previewImage = QImage();
        view.previewIconType.reset();
    }
}

TEST_F(ResultPage, ProgressivePhotoGetsAPreviewAndAThumbnail)
{
    // Its coefficient arrays take about 72 MB: far beyond libjpeg's fixed pool.
    QFile source(QString::fromStdString(kImages + "/progressive_4000x3000.jpg"));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    File photo = Holding(1, 0, "photo.jpg", source.readAll());

    KVPreviewView view;
    KVPreviewThread preview;
    preview.view = &view;
    preview.file = photo.get();
    KVFileWidget tile;
    KVFileThumbailThread worker;
    // File and worker both have to be set before StartThumbnail, which needs the one to know what
    // to draw and the other to draw it.
    tile.SetFileDescriptor(photo.get());
    tile.SetThumbnailThread(&worker);
    // Both at once, as when a preview runs beside the grid.
    preview.start();
    tile.StartThumbnail();
    ASSERT_TRUE(preview.wait(60000));
    // Unlike the plain wait above, this one keeps the event loop running while the thumbnail is
    // being made.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tile.IsUpdated(); }, 60000));

    {
        QMutexLocker locker(&view.lock);
        EXPECT_TRUE(view.ready);
        // 4000 by 3000 reduced to a width of 1000, as in the worker test. An icon shown in place
        // of the picture would have another size.
        EXPECT_EQ(view.previewImage.size(), QSize(1000, 750));
    }
    auto* label = tile.findChild<KVFileThumbailLabel*>();
    ASSERT_NE(label, nullptr);
    // Scaled to the height 150, then to the width 150 (a type icon would be 128 square).
    const QSize fitted = QImage(200, 150, QImage::Format_RGB32).scaledToWidth(150, Qt::FastTransformation).size();
    // The first step gives 200 by 150, the second reduces that by a quarter to a width of 150 and
    // a height of about 112. The expected size is computed by Qt itself, so the rounding agrees.
    EXPECT_EQ(label->pixmap(Qt::ReturnByValue).size(), fitted);
}

TEST_F(ResultPage, ClearingReleasesTheResults)
{
    File jpg = Folder(10, 0, "jpg");
    Tree tree = MakeTree({jpg, Filled(11, 10, "a.jpg", 10), Filled(12, 10, "b.jpg", 10)});
    // Weak pointers observe the tree and a folder without keeping them alive, so they show after
    // the clearing whether anything still owns them.
    boost::weak_ptr<KVDirTree> watch = tree;
    boost::weak_ptr<KVFileDescriptor> watchFile = jpg;
    Build(KVAppStatus::DeepRecovery, {tree});
    // The test gives up its own handles. From here on only the program's side can keep the tree
    // and its files.
    tree.reset();
    jpg.reset();
    page_->TreeView()->selectionModel()->select(page_->ResultRootItem()->child(0)->child(0)->index(),
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // The grid must really be filled before the clearing, since tiles too refer to the files and
    // would be missed by a test that cleared too early.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page_->ThumbnailView()->GetThumbailWidget()->GetTiles().size() == 2; },
                                2000));

    page_->SyncClearAllDataAndGUI();
    EXPECT_EQ(page_->Model()->rowCount(), 0);
    // Both top items go with the rows, so these accessors give null until the next build creates
    // them anew.
    EXPECT_EQ(page_->ResultRootItem(), nullptr);
    EXPECT_EQ(page_->SearchRootItem(), nullptr);
    EXPECT_EQ(page_->SelectedFolder(), nullptr);
    EXPECT_TRUE(page_->FileItems().isEmpty());
    EXPECT_TRUE(page_->ThumbnailView()->GetThumbailWidget()->GetTiles().isEmpty());
    EXPECT_TRUE(g_AppStatus.dirTreeList.empty());
    // Expired means the last owner is gone: neither the global list nor the page, its tiles or a
    // thread still holds the results.
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(watchFile.expired());
    // The synchronous clearing returns with the work done and leaves no clearing thread behind as
    // a child of the page.
    EXPECT_TRUE(page_->findChildren<KVRecoveryModePageClearThread*>().isEmpty());
    // Nothing to search once cleared.
    page_->search();

    // Filled again by the next build.
    Build(KVAppStatus::Undelete, {MakeTree({Filled(5, 0, "x.txt", 3)})});
    // The page stays usable after clearing: the build creates new top items and the single file
    // gets its row.
    EXPECT_EQ(page_->FileItems().size(), 1);
}
