// Renders every page and dialog of the program off screen into PNG files,
// driving the real widgets over the disks that KV_DEVICE_TABLE lists (the
// table tools/screenshots.sh writes). A developer tool, not the product.
//
//   kvscreenshots OUTDIR LANGUAGE SKIN
//
// writes OUTDIR/<zh|en>-<page or dialog>.png; the table must list a disk
// whose FAT16 volume is mounted at /mnt/c and whose exFAT volume at /mnt/g,
// and a FAT volume at /mnt/d whose deleted files are not whole.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSettings>
#include <QStandardItemModel>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCodec>
#include <QTimer>
#include <QTranslator>

#include <cstdio>
#include <functional>

#include "kvappstatus.h"
#include "kvcopyfilepage.h"
#include "kvdirtree.h"
#include "kvfiledescriptor.h"
#include "kviphonedialog.h"
#include "kvnofilepage.h"
#include "kvonlineinfo.h"
#include "kvpathpage.h"
#include "kvpreviewview.h"
#include "kvpushbutton.h"
#include "kvquitdialog.h"
#include "kvrecoverymodepage.h"
#include "kvrecoverypage.h"
#include "kvrekindowizardface.h"
#include "kvscanningpage.h"
#include "kvselectdevicepage.h"
#include "kvstartup.h"
#include "kvusrinfo.h"

namespace {

QString g_outDir;
QString g_language;
int g_failures = 0;

void Shoot(QWidget* widget, const QString& name)
{
    QCoreApplication::processEvents();
    const QString path = g_outDir + QLatin1Char('/') + g_language + QLatin1Char('-') + name + QStringLiteral(".png");
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "kvscreenshots: cannot write %s\n", qPrintable(path));
        ++g_failures;
    }
}

void Expect(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "kvscreenshots (%s): %s\n", qPrintable(g_language), what);
        ++g_failures;
    }
}

// Photographs the first modal dialog that opens while it lives (and, when
// `windowName` is given, the main window behind it), then answers it:
// message boxes with `answer`, other dialogs by closing them. Later dialogs
// are answered the same way without a picture.
class DialogShooter {
public:
    DialogShooter(QWidget* window, QString name, QMessageBox::StandardButton answer = QMessageBox::Ok,
                  QString windowName = QString())
    {
        QObject::connect(&timer_, &QTimer::timeout, [=] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal == nullptr || modal == window || !modal->isVisible())
                return;
            if (seen_++ == 0) {
                Shoot(modal, name);
                if (!windowName.isEmpty())
                    Shoot(window, windowName);
            }
            if (auto* box = qobject_cast<QMessageBox*>(modal))
                box->button(answer)->click();
            else
                modal->close();
        });
        timer_.start(20);
    }
    bool Seen() const { return seen_ > 0; }

private:
    QTimer timer_;
    int seen_ = 0;
};

// Makes the device row whose drive text is `drive` the current one.
bool ChooseDrive(KVSelectDevicePage* page, const QString& drive)
{
    QTableWidget* table = page->deviceTable;
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 1) && table->item(row, 1)->text() == drive) {
            QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                              table->visualItemRect(table->item(row, 1)).center());
            return table->currentRow() == row;
        }
    }
    return false;
}

void CheckAll(bool checked)
{
    for (const auto& tree : g_AppStatus.dirTreeList)
        if (tree->GetRoot())
            tree->GetRoot()->SetCheckedRecursive(checked);
}

// Shows the first tree's files in the list and previews the first file.
void PreviewFirstFile(KVRecoveryPage* page)
{
    QStandardItem* top = page->ResultRootItem();
    if (top == nullptr || top->rowCount() == 0)
        return;
    QStandardItem* tree = top->child(0, 0);
    page->TreeView()->selectionModel()->select(tree->index(),
                                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    for (int r = 0; r < tree->rowCount(); ++r) {
        KVFileDescriptor* file = page->FileOf(tree->child(r, 0));
        if (file && !file->IsFolder()) {
            page->TableView()->selectionModel()->select(
                tree->child(r, 0)->index(), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            Expect(QTest::qWaitFor([page] { return page->PreviewView()->isVisible(); }, 5000), "no preview");
            return;
        }
    }
}

// The first found tree's files in the list, none selected.
void ShowFirstTree(KVRecoveryPage* page)
{
    QStandardItem* top = page->ResultRootItem();
    if (top != nullptr && top->rowCount() > 0)
        page->TreeView()->selectionModel()->select(top->child(0, 0)->index(),
                                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Copies the checked files into `target` from the path page, photographing
// the box that ends the copy as `dialogName` (and the window behind it as
// `windowName`, when given).
void Copy(KVRekindoWizardFace* window, const QString& target, const QString& dialogName,
          const QString& windowName = QString())
{
    window->PathPage()->pathEdit->setText(target);
    DialogShooter shooter(window, dialogName, QMessageBox::Ok, windowName);
    window->PathPage()->nextButton->click();
    Expect(QTest::qWaitFor([&] { return shooter.Seen(); }, 60000), "the copy never ended");
}

void ShootEverything(const QString& target)
{
    auto* window = new KVRekindoWizardFace(nullptr);
    window->show();
    Expect(QTest::qWaitForWindowExposed(window), "the window never showed");
    auto onPage = [window](QWidget* page, int ms = 60000) {
        return QTest::qWaitFor([=] { return window->CurrentPage() == page; }, ms);
    };
    KVRecoveryModePage* mode = window->ModePage();
    KVSelectDevicePage* devices = window->DevicePage();
    KVScanningPage* scanning = window->ScanningPage();
    KVRecoveryPage* result = window->ResultPage();
    KVPathPage* path = window->PathPage();

    Shoot(window, QStringLiteral("01-mode"));
    {
        // The table lists no removable volume: the program asks to look again.
        DialogShooter shooter(window, QStringLiteral("dialog-no-removable-device"), QMessageBox::No);
        mode->usbButton->click();
        Expect(shooter.Seen(), "no question about removable devices");
    }

    mode->deleteButton->click();
    Expect(onPage(devices, 1000), "no device page");
    Shoot(window, QStringLiteral("02-device"));
    if (ChooseDrive(devices, QStringLiteral("/mnt/g"))) {
        DialogShooter shooter(window, QStringLiteral("dialog-unsupported-partition"));
        devices->nextButton->click();
    }

    // A scan of the FAT16 volume: the scanning page, then its results.
    Expect(ChooseDrive(devices, QStringLiteral("/mnt/c")), "no /mnt/c in the device table");
    devices->nextButton->click();
    Expect(QTest::qWaitFor([=] { return window->CurrentPage() != scanning || !scanning->statusLabel->text().isEmpty(); },
                           10000),
           "the scanning page shows nothing");
    if (window->CurrentPage() == scanning)
        Shoot(window, QStringLiteral("03-scanning"));
    Expect(onPage(result), "no result page after the scan");
    PreviewFirstFile(result);
    Shoot(window, QStringLiteral("04-result"));
    {
        DialogShooter shooter(window, QStringLiteral("dialog-search-found-nothing"));
        result->NameEdit()->setText(QStringLiteral("no-such-file"));
        result->search();
        result->NameEdit()->clear();
    }

    // The path page refuses nothing checked and an empty folder, then copies.
    CheckAll(false);
    result->NextButton()->click();
    {
        DialogShooter shooter(window, QStringLiteral("dialog-nothing-checked"));
        path->nextButton->click();
    }
    CheckAll(true);
    result->NextButton()->click();
    Expect(onPage(path, 1000), "no path page");
    path->pathEdit->setText(target);
    Shoot(window, QStringLiteral("06-path"));
    {
        DialogShooter shooter(window, QStringLiteral("dialog-invalid-folder"));
        path->pathEdit->clear();
        path->nextButton->click();
    }
    path->pathEdit->setText(target);
    {
        DialogShooter shooter(window, QStringLiteral("dialog-copy-done"), QMessageBox::Ok, QStringLiteral("07-copy"));
        path->nextButton->click();
        Expect(QTest::qWaitFor([&] { return shooter.Seen(); }, 60000), "the copy never ended");
    }
    Expect(onPage(result, 5000), "no result page after the copy");

    // Closing the results offers the deep scan; declined, the mode page.
    {
        DialogShooter shooter(window, QStringLiteral("dialog-deep-scan-offer"));
        window->close();
        Expect(shooter.Seen(), "no deep-scan offer");
    }

    // Nothing found on the exFAT volume.
    mode->formatButton->click();
    if (ChooseDrive(devices, QStringLiteral("/mnt/g"))) {
        devices->nextButton->click();
        Expect(onPage(window->NoFilePage()), "no nothing-found page");
        Shoot(window, QStringLiteral("08-nothing-found"));
        // The page with each reason a quick scan can give.
        const struct {
            KVNoFilePage::Reason reason;
            const char* name;
        } reasons[] = {
            {KVNoFilePage::NothingFound, "08-nothing-found-nothing-deleted"},
            {KVNoFilePage::NoFileSystem, "08-nothing-found-no-file-system"},
            {KVNoFilePage::RecordsDamaged, "08-nothing-found-records-damaged"},
        };
        for (const auto& r : reasons) {
            window->NoFilePage()->SetReason(r.reason);
            window->SwitchToPage(window->NoFilePage(), true);
            Shoot(window, QString::fromLatin1(r.name));
        }
    }

    // Deleted files the engine does not judge whole (their clusters in use
    // again, later clusters guessed, a size past their clusters): their
    // marks in the list, then the end of a copy with the one cut short and
    // of one without it.
    window->SwitchToPage(mode, true);
    mode->deleteButton->click();
    Expect(ChooseDrive(devices, QStringLiteral("/mnt/d")), "no /mnt/d in the device table");
    devices->nextButton->click();
    if (onPage(result)) {
        ShowFirstTree(result);
        Shoot(window, QStringLiteral("04-result-not-whole"));
        CheckAll(true);
        result->NextButton()->click();
        Copy(window, target + QStringLiteral("/all"), QStringLiteral("dialog-copy-incomplete"));
        Expect(onPage(result, 5000), "no result page after the copy");
        CheckAll(true);
        for (QStandardItem* item : result->FileItems())
            if (item->text() == QStringLiteral("uge.bin"))
                result->FileOf(item)->SetChecked(false);
        result->NextButton()->click();
        Copy(window, target + QStringLiteral("/not-whole"), QStringLiteral("dialog-copy-not-whole"),
             QStringLiteral("07-copy-not-whole"));
        Expect(onPage(result, 5000), "no result page after the copy");
    } else {
        Expect(false, "no result page after the scan of /mnt/d");
    }

    // A deep scan of the FAT16 volume: the stop question, then the tiles.
    window->SwitchToPage(mode, true);
    mode->deepButton->click();
    Expect(ChooseDrive(devices, QStringLiteral("/mnt/c")), "no /mnt/c for the deep scan");
    devices->nextButton->click();
    // The scanning page once it names its step (the quick scan above may end
    // before that), behind the stop question.
    QTest::qWaitFor([=] { return window->CurrentPage() != scanning || !scanning->statusLabel->text().isEmpty(); },
                    10000);
    {
        DialogShooter shooter(window, QStringLiteral("dialog-stop-scan"), QMessageBox::No, QStringLiteral("03-scanning"));
        QMetaObject::invokeMethod(scanning, "stopScanning", Qt::QueuedConnection);
        Expect(QTest::qWaitFor([&] { return shooter.Seen(); }, 5000), "no stop question");
    }
    Expect(onPage(result), "no result page after the deep scan");
    // The tiles of the first folder of found files. The fixture's carved
    // files are all whole: the first one is marked damaged here, so that the
    // picture shows a tile's mark.
    QStandardItem* top = result->ResultRootItem();
    if (top && top->rowCount() > 0 && top->child(0, 0)->rowCount() > 0) {
        QStandardItem* folder = top->child(0, 0)->child(0, 0);
        const KVFileList files = KVDirTree::GetChildren(result->FileOf(folder));
        for (const auto& file : files) {
            if (!file->IsFolder()) {
                file->AddVerdict(VerdictDamaged);
                break;
            }
        }
        result->TreeView()->selectionModel()->select(folder->index(),
                                                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    QTest::qWait(2500);  // the tiles' pictures
    Shoot(window, QStringLiteral("05-result-thumbnails"));

    window->SwitchToPage(mode, true);

    // The companion product's download and completion dialogs, which only
    // skin 4 offers; the download goes to a closed local port and is dropped
    // when the dialog closes.
    if (g_AppStatus.GetSkin() != 4) {
        delete window;
        return;
    }
    const QString site = g_SiteUrl;
    g_SiteUrl = QStringLiteral("https://127.0.0.1:1");
    {
        KVIphoneDialog download(window);
        download.show();
        QTest::qWait(300);
        Shoot(&download, QStringLiteral("dialog-companion-download"));
        download.close();
    }
    {
        KVIphoneCompleteDialog done(window);
        done.show();
        QTest::qWait(300);
        Shoot(&done, QStringLiteral("dialog-companion-done"));
        done.close();
    }
    g_SiteUrl = site;
    delete window;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: kvscreenshots OUTDIR LANGUAGE SKIN\n");
        return 2;
    }
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    QApplication app(argc, argv);
    g_outDir = QString::fromLocal8Bit(argv[1]);
    const int language = std::atoi(argv[2]);
    g_language = language == 1 ? QStringLiteral("en") : QStringLiteral("zh");
    g_AppStatus.SetLanguage(language);
    g_AppStatus.SetSkin(std::atoi(argv[3]));
    g_AppStatus.SetSite(5);
    g_AppStatus.SetSolution(65);
    QTranslator translator;
    LoadTranslation(translator);
    QCoreApplication::installTranslator(&translator);
    // Usage events go to a closed local port.
    g_UsrInfo.SetIdentitySource([] {
        KVOnlineIdentity id = KVCurrentOnlineIdentity();
        id.siteUrl = QStringLiteral("http://127.0.0.1:1");
        return id;
    });

    QTemporaryDir target;
    ShootEverything(target.path());
    g_UsrInfo.SetIdentitySource(nullptr);
    return g_failures == 0 ? 0 : 1;
}
