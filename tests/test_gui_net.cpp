// The site services against a local HTTP server on 127.0.0.1: usage
// statistics, the update check and its download, the file downloader.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <QUuid>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ihttpdownloads.h"
#include "kvonlineinfo.h"
#include "kvupdate.h"
#include "kvusrinfo.h"
#include "local_http_server.h"

namespace {

QTemporaryDir* g_configHome = nullptr;

void EnsureApp()
{
    if (QApplication::instance() != nullptr)
        return;
    // The installation identifier lands in a throw-away config folder.
    g_configHome = new QTemporaryDir();
    qputenv("XDG_CONFIG_HOME", g_configHome->path().toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "test_gui_net";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

// Runs each case from a fresh temporary working directory.
class NetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        EnsureApp();
        oldDir = QDir::currentPath();
        ASSERT_TRUE(work.isValid());
        QDir::setCurrent(work.path());
        server = std::make_unique<TestServer>();
    }
    void TearDown() override
    {
        server.reset();
        QDir::setCurrent(oldDir);
    }
    KVOnlineIdentity Identity() const
    {
        KVOnlineIdentity id;
        id.siteUrl = server->Base();
        id.version = QStringLiteral("4.7.0.2");
        id.appTitle = QStringLiteral("数据恢复");
        id.appName = QStringLiteral("Calvenmoor");
        id.skin = 3;
        id.language = 0;
        return id;
    }
    QString oldDir;
    QTemporaryDir work;
    std::unique_ptr<TestServer> server;
};

// ---------------------------------------------------------------- statistics

TEST(StatisticsAddress, EveryWwwIsReplacedAndNothingElse)
{
    const struct { const char* site; const char* expected; } cases[] = {
        {"http://www.example.com", "http://stat.example.com"},
        {"http://www.wwwexample.com", "http://stat.statexample.com"},
        {"http://example.com", "http://example.com"},
        {"http://WWW.example.com", "http://WWW.example.com"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KVUsrInfo::StatisticsUrl(QString::fromUtf8(c.site)), QString::fromUtf8(c.expected)) << c.site;
}

TEST_F(NetTest, StatisticsPostCarriesTheExactBodyAndContentType)
{
    KVUsrInfo info;
    info.SetIdentitySource([this] { return Identity(); });
    const QString id = info.InstallationId();
    EXPECT_FALSE(QUuid::fromString(id).isNull());

    info.SendStatistics(QStringLiteral("a&b=c d %1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->requests.size() == 1 && info.IsCompleted(); }, 5000));
    const Request& r = server->requests.front();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/");
    EXPECT_EQ(r.headers.value("content-type"), "text/html; charset=utf-8");
    const QString expected = QStringLiteral("softName=数据恢复&version=4.7.0.2&encoding=") + id +
                             QStringLiteral("&Target=主程序&Mehod=a&b=c d %1&skin=3&language=0");
    EXPECT_EQ(QString::fromUtf8(r.body), expected);

    // The identifier is kept: a second poster reads the same one.
    KVUsrInfo again;
    EXPECT_EQ(again.InstallationId(), id);
}

// Stands in for the English translation.
class EnglishTranslator : public QTranslator {
public:
    QString translate(const char* context, const char* source, const char*, int) const override
    {
        if (QByteArray(context) == "KVUsrInfo" && QString::fromUtf8(source) == QStringLiteral("主程序"))
            return QStringLiteral("Main Program");
        return QString();
    }
    bool isEmpty() const override { return false; }
};

TEST_F(NetTest, StatisticsTargetFollowsTheTranslation)
{
    EnglishTranslator english;
    QCoreApplication::installTranslator(&english);
    KVUsrInfo info;
    KVOnlineIdentity id = Identity();
    id.language = 1;
    const QString body = info.ComposeBody(id, QStringLiteral("start"));
    QCoreApplication::removeTranslator(&english);
    EXPECT_TRUE(body.contains(QStringLiteral("&Target=Main Program&Mehod=start&skin=3&language=1"))) << body.toStdString();
}

TEST_F(NetTest, StatisticsFromManyThreadsSendEachPostOnceAndReleaseReplies)
{
    KVUsrInfo info;
    info.SetIdentitySource([this] { return Identity(); });
    info.InstallationId();
    const int threads = 4, posts = 10;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&info, t] {
            for (int i = 0; i < posts; ++i)
                info.SendStatistics(QStringLiteral("w%1-%2").arg(t).arg(i));
        });
    for (auto& w : workers)
        w.join();
    info.SendStatistics(QStringLiteral("gui"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return int(server->requests.size()) == threads * posts + 1; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return info.LiveReplies() == 0; }, 5000));
    EXPECT_TRUE(info.IsCompleted());
    QTest::qWait(100);
    EXPECT_EQ(int(server->requests.size()), threads * posts + 1);
}

// ---------------------------------------------------------------- update

TEST(UpdateVersion, ComparesPartByPartOnlyWithTheSameCount)
{
    const struct { const char* version; bool newer; } cases[] = {
        {"4.7.0.3", true},   {"4.10.0.0", true}, {"5.0.0.0", true},  {"4.7.1.x", true},
        {"4.7.0.2", false},  {"4.7.0.1", false}, {"3.99.9.9", false}, {"4.8", false},
        {"4.7.0.2.1", false}, {"", false},       {"4.7.0.x", false},  {"4.7.0.", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KVUpdate::IsNewerVersion(QString::fromUtf8(c.version), QStringLiteral("4.7.0.2")), c.newer)
            << c.version;
}

TEST(UpdateSafety, PackagesComeOverHttpsUnlessTheSiteIsHttp)
{
    const struct { const char* url; const char* site; bool allowed; } cases[] = {
        {"https://dl.example.com/p.zip", "https://www.example.com", true},
        {"http://dl.example.com/p.zip", "https://www.example.com", false},
        {"http://dl.example.com/p.zip", "http://www.example.com", true},
        {"https://dl.example.com/p.zip", "http://www.example.com", true},
        {"ftp://dl.example.com/p.zip", "http://www.example.com", false},
        {"file:///tmp/p.zip", "http://www.example.com", false},
        {"/p.zip", "http://www.example.com", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KVIsAllowedDownloadUrl(QUrl(QString::fromUtf8(c.url)), QString::fromUtf8(c.site)), c.allowed)
            << c.url << " on " << c.site;
}

class UpdateTest : public NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        server->Route("/software/count/install.asp", Ok("counted"));
    }
    void Describe(const QByteArray& text) { server->Route("/update/version.txt", Ok(text)); }
    QByteArray PackageUrl() const { return (server->Base() + "/pkg").toUtf8(); }
    // Runs a check until the description was handled (and a download, if any, ended).
    void RunCheck(KVUpdate& update, int packageRequests)
    {
        update.StartCheck();
        ASSERT_TRUE(QTest::qWaitFor([&] { return server->Count("/update/version.txt") == 1; }, 5000));
        QTest::qWait(300);
        EXPECT_EQ(server->Count("/pkg"), packageRequests);
    }
    const QByteArray script = "#!/bin/sh\necho ran > started.flag\n";
};

TEST_F(UpdateTest, NewerVersionDownloadsAtOnceAndStartsTheNativePackage)
{
    Describe("4.7.0.3\r\n" + PackageUrl() + "\r\ny\r\nignored\r\n");
    server->Route("/pkg", Ok(script));
    KVUpdate update(nullptr, Identity());
    QSignalSpy quit(&update, &KVUpdate::runUpdate);
    RunCheck(update, 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return quit.count() == 1; }, 5000));
    EXPECT_EQ(ReadFile("update.zip"), script);
    EXPECT_TRUE(QTest::qWaitFor([] { return QFileInfo::exists("started.flag"); }, 5000));
    EXPECT_FALSE(update.ProgressDialog()->isVisible());

    ASSERT_EQ(server->Count("/software/count/install.asp"), 1);
    for (const Request& r : server->requests) {
        if (r.target.startsWith("/software")) {
            EXPECT_EQ(r.target, "/software/count/install.asp?method=open&version=4.7.0.2&installname=Calvenmoor");
        }
    }
}

TEST_F(UpdateTest, DescriptionsThatEndTheCheckQuietly)
{
    const QByteArray url = PackageUrl();
    const struct { const char* what; QByteArray text; int status; } cases[] = {
        {"two lines", "4.7.0.3\n" + url, 200},
        {"same version", "4.7.0.2\n" + url + "\ny\n", 200},
        {"five parts", "4.7.0.2.1\n" + url + "\ny\n", 200},
        {"http error", "4.7.0.3\n" + url + "\ny\n", 404},
    };
    for (const auto& c : cases) {
        server = std::make_unique<TestServer>();
        server->Route("/software/count/install.asp", Ok("counted"));
        Response r = Ok(c.text);
        r.status = c.status;
        server->Route("/update/version.txt", r);
        server->Route("/pkg", Ok(script));
        KVUpdate update(nullptr, Identity());
        QSignalSpy quit(&update, &KVUpdate::runUpdate);
        SCOPED_TRACE(c.what);
        RunCheck(update, 0);
        EXPECT_EQ(quit.count(), 0);
        EXPECT_FALSE(update.ProgressDialog()->isVisible());
        EXPECT_FALSE(QFileInfo::exists("update.zip"));
    }
}

TEST_F(UpdateTest, AskFlagAsksFirstAndNoStops)
{
    const struct { const char* flag; QMessageBox::StandardButton answer; int downloads; } cases[] = {
        {" n ", QMessageBox::No, 0},
        {"N", QMessageBox::Yes, 1},
    };
    for (const auto& c : cases) {
        server = std::make_unique<TestServer>();
        server->Route("/software/count/install.asp", Ok("counted"));
        Describe("4.7.0.3\n" + PackageUrl() + "\n" + QByteArray(c.flag) + "\n");
        server->Route("/pkg", Ok(script));
        KVUpdate update(nullptr, Identity());
        QSignalSpy quit(&update, &KVUpdate::runUpdate);
        BoxAnswerer answer(c.answer);
        SCOPED_TRACE(c.flag);
        RunCheck(update, c.downloads);
        ASSERT_TRUE(QTest::qWaitFor([&] { return quit.count() == c.downloads; }, 5000));
        EXPECT_EQ(answer.seen, 1);
        EXPECT_EQ(answer.text, QStringLiteral("检测到软件有更新，新版本的软件具备更强的数据恢复能力！是否立即更新?"));
    }
}

TEST_F(UpdateTest, ProgressIsShownWhileThePackageArrives)
{
    Describe("4.7.0.3\n" + PackageUrl() + "\ny\n");
    Response pkg = Ok(script + QByteArray(4000, '#'));
    pkg.holdAfter = 1000;
    server->Route("/pkg", pkg);
    KVUpdate update(nullptr, Identity());
    QSignalSpy quit(&update, &KVUpdate::runUpdate);
    update.StartCheck();
    QProgressDialog* dialog = update.ProgressDialog();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->isVisible(); }, 5000));
    // Qt reports progress at most every 100 ms: send a second piece later.
    QTest::qWait(200);
    server->SendMore(1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->value() == 2000; }, 5000))
        << dialog->value() << "/" << dialog->maximum();
    EXPECT_EQ(dialog->maximum(), pkg.body.size());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->labelText(), QStringLiteral("正在下载新版本的软件。版本号：4.7.0.3。"));
    server->Release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return quit.count() == 1; }, 5000));
    EXPECT_EQ(ReadFile("update.zip"), pkg.body);
}

TEST_F(UpdateTest, ClosingTheProgressDialogDropsTheDownload)
{
    Describe("4.7.0.3\n" + PackageUrl() + "\ny\n");
    Response pkg = Ok(script + QByteArray(4000, '#'));
    pkg.holdAfter = 1000;
    server->Route("/pkg", pkg);
    KVUpdate update(nullptr, Identity());
    QSignalSpy quit(&update, &KVUpdate::runUpdate);
    BoxAnswerer boxes(QMessageBox::Ok);
    update.StartCheck();
    QProgressDialog* dialog = update.ProgressDialog();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->isVisible(); }, 5000));
    // Qt reports progress at most every 100 ms: send a second piece later.
    QTest::qWait(200);
    server->SendMore(1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->value() == 2000; }, 5000))
        << dialog->value() << "/" << dialog->maximum();
    dialog->close();
    server->Release();
    QTest::qWait(500);
    EXPECT_EQ(quit.count(), 0);
    EXPECT_EQ(boxes.seen, 0);
    EXPECT_FALSE(QFileInfo::exists("started.flag"));
}

TEST_F(UpdateTest, FailedDownloadWarnsWithTheNetworkErrorText)
{
    Describe("4.7.0.3\n" + PackageUrl() + "\ny\n");
    server->Route("/pkg", Response{404, "Not Found", "gone", {}, -1, false});
    KVUpdate update(nullptr, Identity());
    QSignalSpy quit(&update, &KVUpdate::runUpdate);
    BoxAnswerer boxes(QMessageBox::Ok);
    update.StartCheck();
    ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.seen == 1; }, 5000));
    EXPECT_EQ(boxes.title, QStringLiteral(" "));
    EXPECT_TRUE(boxes.text.contains(QStringLiteral("Not Found"))) << boxes.text.toStdString();
    EXPECT_TRUE(boxes.text.contains(QStringLiteral("/pkg"))) << boxes.text.toStdString();
    EXPECT_EQ(quit.count(), 0);
    EXPECT_FALSE(update.ProgressDialog()->isVisible());
}

TEST_F(UpdateTest, NonNativePackageIsOnlyReportedByPath)
{
    Describe("4.7.0.3\n" + PackageUrl() + "\ny\n");
    server->Route("/pkg", Ok(QByteArray("PK\x03\x04 archive", 12)));
    KVUpdate update(nullptr, Identity());
    QSignalSpy quit(&update, &KVUpdate::runUpdate);
    BoxAnswerer boxes(QMessageBox::Ok);
    update.StartCheck();
    ASSERT_TRUE(QTest::qWaitFor([&] { return quit.count() == 1; }, 5000));
    EXPECT_EQ(boxes.seen, 1);
    EXPECT_TRUE(boxes.text.contains(QFileInfo("update.zip").absoluteFilePath())) << boxes.text.toStdString();
}

TEST_F(UpdateTest, PlantedNamesAreNeverFollowedOrStarted)
{
    Describe("4.7.0.3\n" + PackageUrl() + "\ny\n");
    server->Route("/pkg", Ok(script));
    {
        // A link at the package name: replaced, its target untouched.
        QFile victim("victim");
        ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
        victim.write("keep");
        victim.close();
        ASSERT_TRUE(QFile::link("victim", "update.zip"));
        KVUpdate update(nullptr, Identity());
        QSignalSpy quit(&update, &KVUpdate::runUpdate);
        update.StartCheck();
        ASSERT_TRUE(QTest::qWaitFor([&] { return quit.count() == 1; }, 5000));
        EXPECT_EQ(ReadFile("victim"), "keep");
        EXPECT_FALSE(QFileInfo("update.zip").isSymLink());
        EXPECT_EQ(ReadFile("update.zip"), script);
    }
    {
        // A name we cannot create: the download is not started, it is a failure.
        server = std::make_unique<TestServer>();
        server->Route("/software/count/install.asp", Ok("counted"));
        Describe("4.7.0.3\n" + PackageUrl() + "\ny\n");
        server->Route("/pkg", Ok(script));
        QFile::remove("update.zip");
        QFile::remove("started.flag");
        ASSERT_TRUE(QDir().mkpath("update.zip/inner"));
        KVUpdate update(nullptr, Identity());
        QSignalSpy quit(&update, &KVUpdate::runUpdate);
        BoxAnswerer boxes(QMessageBox::Ok);
        update.StartCheck();
        ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.seen == 1; }, 5000));
        EXPECT_EQ(quit.count(), 0);
        QTest::qWait(200);
        EXPECT_FALSE(QFileInfo::exists("started.flag"));
    }
}

// ---------------------------------------------------------------- downloader

QStringList* g_debugLines = nullptr;
void CaptureDebug(QtMsgType, const QMessageLogContext&, const QString& text)
{
    if (g_debugLines != nullptr)
        g_debugLines->append(text);
}

class DownloadTest : public NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        g_debugLines = &debug;
        previous = qInstallMessageHandler(CaptureDebug);
    }
    void TearDown() override
    {
        qInstallMessageHandler(previous);
        g_debugLines = nullptr;
        NetTest::TearDown();
    }
    bool Logged(const QString& text) const { return debug.contains(text); }
    QStringList debug;
    QtMessageHandler previous = nullptr;
};

TEST_F(DownloadTest, ArgumentChecksRefuseWithTheirMessage)
{
    const QString base = server->Base();
    const struct { QString url; QString site; QString path; const char* message; } cases[] = {
        {QStringLiteral("http://[::1"), base, "f", "\"Error:URL has specify a invalid name.\""},
        {QStringLiteral("ftp://127.0.0.1/f"), base, "f", "\"Error:URL must start with 'http:'\""},
        {base + "/f", QStringLiteral("https://www.example.com"), "f", "\"Error:URL must start with 'https:'\""},
        {base, base, "f", "\"Error:URL's path is empty.\""},
        {base + "/f", base, QString(), "\"Error:invalid filePath.\""},
        {base + "/f", base, "no/such/dir/f", "\"Error:Cannot open file.\""},
    };
    for (const auto& c : cases) {
        debug.clear();
        iHttpDownloadS loader(nullptr, nullptr);
        loader.set_site_url(c.site);
        EXPECT_FALSE(loader.downloadFile(QUrl(c.url), c.path)) << c.message;
        EXPECT_TRUE(Logged(QString::fromUtf8(c.message))) << c.message << " got " << debug.join('|').toStdString();
    }
    QTest::qWait(100);
    EXPECT_TRUE(server->requests.empty());
}

TEST_F(DownloadTest, FolderAddressRedirectsToTheFileWhichIsStarted)
{
    Response moved{302, "Found", "moved", {{"Location", (server->Base() + "/files/setup.sh").toUtf8()}}, -1, false};
    server->Route("/download/brenvatoki/silent/", moved);
    server->Route("/files/setup.sh", Ok("#!/bin/sh\necho ran > started.flag\n"));
    QDialog owner;
    owner.show();
    QProgressBar bar;
    iHttpDownloadS loader(nullptr, &bar);
    loader.set_site_url(server->Base());
    loader.set_start();
    loader.set_ower_dialog(&owner);
    QWidget* completionParent = nullptr;
    int completions = 0;
    loader.set_complete_dialog([&](QWidget* parent) {
        completionParent = parent;
        ++completions;
        auto* d = new QDialog(parent);
        QTimer::singleShot(0, d, &QDialog::accept);
        return d;
    });
    ASSERT_TRUE(loader.downloadFile(QUrl(server->Base() + "/download/brenvatoki/silent/"), "setup.bin"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return completions == 1; }, 5000));
    EXPECT_EQ(ReadFile("setup.bin"), "#!/bin/sh\necho ran > started.flag\n");
    EXPECT_TRUE(QTest::qWaitFor([] { return QFileInfo::exists("started.flag"); }, 5000));
    EXPECT_EQ(completionParent, &owner);
    EXPECT_FALSE(owner.isVisible());
    EXPECT_EQ(bar.value(), bar.maximum());
    EXPECT_TRUE(Logged("finished"));
}

TEST_F(DownloadTest, RedirectWithoutBodyEndsWithAnEmptyFile)
{
    Response moved{302, "Found", "", {{"Location", (server->Base() + "/files/setup.sh").toUtf8()}}, -1, false};
    server->Route("/dl/", moved);
    server->Route("/files/setup.sh", Ok("#!/bin/sh\necho ran > started.flag\n"));
    iHttpDownloadS loader(nullptr, nullptr);
    loader.set_site_url(server->Base());
    loader.set_start();
    ASSERT_TRUE(loader.downloadFile(QUrl(server->Base() + "/dl/"), "setup.bin"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Logged("Nothing be downloaded."); }, 5000));
    QTest::qWait(200);
    EXPECT_EQ(server->Count("/files/setup.sh"), 0);
    EXPECT_EQ(QFileInfo("setup.bin").size(), 0);
    EXPECT_FALSE(QFileInfo::exists("started.flag"));
}

TEST_F(DownloadTest, StalledTransferStartsAgainFromTheBeginning)
{
    const QByteArray body(5000, 'x');
    Response stall = Ok(body);
    stall.holdAfter = 100;
    server->Queue("/big", stall);
    server->Route("/big", Ok(body));
    QProgressBar bar;
    iHttpDownloadS loader(nullptr, &bar);
    loader.set_site_url(server->Base());
    loader.set_inactivity_timeout(300);
    ASSERT_TRUE(loader.downloadFile(QUrl(server->Base() + "/big"), "big.bin"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Logged("finished"); }, 5000));
    EXPECT_TRUE(Logged("time out.."));
    EXPECT_EQ(server->Count("/big"), 2);
    EXPECT_EQ(ReadFile("big.bin"), body);
    EXPECT_EQ(bar.maximum(), body.size());
    // Finished means finished: the inactivity timer does not fetch it again.
    QTest::qWait(600);
    EXPECT_EQ(server->Count("/big"), 2);
}

TEST_F(DownloadTest, SilentServerCausesNoTimeOut)
{
    Response silent;
    silent.silent = true;
    server->Route("/quiet", silent);
    iHttpDownloadS loader(nullptr, nullptr);
    loader.set_site_url(server->Base());
    loader.set_inactivity_timeout(100);
    ASSERT_TRUE(loader.downloadFile(QUrl(server->Base() + "/quiet"), "q.bin"));
    QTest::qWait(500);
    EXPECT_FALSE(Logged("time out.."));
    EXPECT_EQ(server->Count("/quiet"), 1);
}

TEST_F(DownloadTest, HttpErrorsRetryUntilTheDownloaderIsDestroyed)
{
    server->Queue("/flaky", Response{404, "Not Found", "no", {}, -1, false});
    server->Queue("/flaky", Response{500, "Server Error", "no", {}, -1, false});
    server->Route("/flaky", Ok("payload"));
    {
        iHttpDownloadS loader(nullptr, nullptr);
        loader.set_site_url(server->Base());
        ASSERT_TRUE(loader.downloadFile(QUrl(server->Base() + "/flaky"), "f.bin"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return Logged("finished"); }, 5000));
        EXPECT_EQ(server->Count("/flaky"), 3);
        EXPECT_EQ(ReadFile("f.bin"), "payload");
        EXPECT_TRUE(Logged("\"Error:NetworkError code:203\""));
    }
    server->Route("/never", Response{404, "Not Found", "no", {}, -1, false});
    auto* loader = new iHttpDownloadS(nullptr, nullptr);
    loader->set_site_url(server->Base());
    ASSERT_TRUE(loader->downloadFile(QUrl(server->Base() + "/never"), "n.bin"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->Count("/never") >= 3; }, 5000));
    delete loader;
    QTest::qWait(200);
    const int after = server->Count("/never");
    QTest::qWait(300);
    EXPECT_EQ(server->Count("/never"), after);
}

}  // namespace
