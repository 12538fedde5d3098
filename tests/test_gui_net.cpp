// The site services against a local HTTPS server on 127.0.0.1: usage
// statistics, the update check and its download, the file downloader.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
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
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "ihttpdownloads.h"
#include "kvappstatus.h"
#include "kviphonedialog.h"
#include "kvonlineinfo.h"
#include "kvupdate.h"
#include "kvusrinfo.h"
#include "local_http_server.h"

namespace {

// Set once by EnsureApp and not deleted afterwards, so the folder stays in place for as long as
// the process can read or write its configuration.
QTemporaryDir* g_configHome = nullptr;

// Creates the one QApplication that the widgets, timers and sockets of these tests depend on. A
// later call finds the instance and returns at once, so every test may call this first, whichever
// runs first.
void EnsureApp()
{
    if (QApplication::instance() != nullptr)
        return;
    // The installation identifier lands in a throw-away config folder.
    g_configHome = new QTemporaryDir();
    // Both environment variables must be set before the application object exists: Qt picks its
    // platform plugin in the constructor, and the configuration path has to point to the temporary
    // folder before anything looks it up.
    qputenv("XDG_CONFIG_HOME", g_configHome->path().toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps a reference to argc and the argv pointer for its whole life, so these are
    // static; plain locals would dangle once this function returns.
    static int argc = 1;
    static char name[] = "test_gui_net";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

// Runs each case from a fresh temporary working directory.
class NetTest : public ::testing::Test {
protected:
    // The application comes first because the server and the tests need an event loop. The working
    // folder is changed because the code under test is given relative names such as update.zip,
    // which then land in a folder private to the test.
    void SetUp() override
    {
        EnsureApp();
        oldDir = QDir::currentPath();
        ASSERT_TRUE(work.isValid());
        QDir::setCurrent(work.path());
        server = std::make_unique<TestServer>();
    }
    // Leaves the temporary folder before the fixture is destroyed: the member work removes that
    // folder in its destructor, which runs after TearDown, and the process should not still be
    // standing in it.
    void TearDown() override
    {
        server.reset();
        QDir::setCurrent(oldDir);
    }
    // Reads the server's address at the time of the call. A test that replaces the server must
    // call this afterwards, or its identity points to the old one. The version, skin and language
    // given here reappear literally in the expected bodies and query strings.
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

// toHex gives 64 lower-case digits; a test that wants the upper-case form converts it itself.
QByteArray Sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// ---------------------------------------------------------------- statistics

TEST(StatisticsAddress, EveryWwwIsReplacedAndNothingElse)
{
    // The second case has two matches, one of them inside a longer name, and both are replaced.
    // The fourth shows that the match is case-sensitive.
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
    // The identity is supplied through a callback, so it is built from the running server when the
    // poster asks for it.
    info.SetIdentitySource([this] { return Identity(); });
    const QString id = info.InstallationId();
    EXPECT_FALSE(QUuid::fromString(id).isNull());

    // The text holds an ampersand, an equals sign, a space and a placeholder on purpose. It must
    // arrive unescaped, and a %1 inside it must not be filled with a later value, as would happen
    // if the body were built with chained arg() calls.
    info.SendStatistics(QStringLiteral("a&b=c d %1"));
    // The server sees the request before the client has the reply, so both sides are awaited.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->requests.size() == 1 && info.IsCompleted(); }, 30000));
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
    // A null string tells Qt that this translator has no entry, and the lookup then falls back to
    // the source text. Only the one label in its own context is translated.
    QString translate(const char* context, const char* source, const char*, int) const override
    {
        if (QByteArray(context) == "KVUsrInfo" && QString::fromUtf8(source) == QStringLiteral("主程序"))
            return QStringLiteral("Main Program");
        return QString();
    }
    // The base class counts a translator without a loaded file as empty, and installTranslator
    // then returns false and sends no language change event.
    bool isEmpty() const override { return false; }
};

TEST_F(NetTest, StatisticsTargetFollowsTheTranslation)
{
    EnglishTranslator english;
    QCoreApplication::installTranslator(&english);
    KVUsrInfo info;
    KVOnlineIdentity id = Identity();
    // The language number comes from the identity and the label from the installed translator.
    // They are independent, so the test sets both.
    id.language = 1;
    const QString body = info.ComposeBody(id, QStringLiteral("start"));
    // A translator acts on the whole application, so it is taken out as soon as the body is
    // composed; other tests expect the untranslated label.
    QCoreApplication::removeTranslator(&english);
    EXPECT_TRUE(body.contains(QStringLiteral("&Target=Main Program&Mehod=start&skin=3&language=1"))) << body.toStdString();
}

TEST_F(NetTest, StatisticsFromManyThreadsSendEachPostOnceAndReleaseReplies)
{
    KVUsrInfo info;
    info.SetIdentitySource([this] { return Identity(); });
    // Asked for once on this thread before the workers start, so that the identifier already
    // exists when several threads need it at the same time.
    info.InstallationId();
    const int threads = 4, posts = 10;
    std::vector<std::thread> workers;
    // t is captured by value because the loop changes it while the threads run. info can be
    // captured by reference because every thread is joined before it goes out of scope.
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&info, t] {
            for (int i = 0; i < posts; ++i)
                info.SendStatistics(QStringLiteral("w%1-%2").arg(t).arg(i));
        });
    // Joining blocks this thread without running its event loop, so anything the workers queued
    // for this thread is handled only in the waits below.
    for (auto& w : workers)
        w.join();
    info.SendStatistics(QStringLiteral("gui"));
    // Four threads with ten posts each, plus the one from this thread, make 41 requests.
    ASSERT_TRUE(QTest::qWaitFor([&] { return int(server->requests.size()) == threads * posts + 1; }, 30000));
    // Arrival at the server does not prove that the reply objects are gone, so their count must
    // fall to zero separately.
    ASSERT_TRUE(QTest::qWaitFor([&] { return info.LiveReplies() == 0; }, 30000));
    EXPECT_TRUE(info.IsCompleted());
    // Time for a duplicate post to show up before the total is compared again.
    QTest::qWait(100);
    EXPECT_EQ(int(server->requests.size()), threads * posts + 1);
}

// ---------------------------------------------------------------- update

TEST(UpdateVersion, ComparesPartByPartOnlyWithTheSameCount)
{
    // Parts compare as numbers, so 4.10 is above 4.7. The first differing part decides: 4.7.1.x is
    // newer because the third part settles it before the x is reached, while in 4.7.0.x the x
    // itself would have to decide and does not count as newer. 4.8 is refused although it is
    // larger, because it has two parts and not four.
    const struct { const char* version; bool newer; } cases[] = {
        {"4.7.0.3", true},   {"4.10.0.0", true}, {"5.0.0.0", true},  {"4.7.1.x", true},
        {"4.7.0.2", false},  {"4.7.0.1", false}, {"3.99.9.9", false}, {"4.8", false},
        {"4.7.0.2.1", false}, {"", false},       {"4.7.0.x", false},  {"4.7.0.", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KVUpdate::IsNewerVersion(QString::fromUtf8(c.version), QStringLiteral("4.7.0.2")), c.newer)
            << c.version;
}

TEST(SecureAddress, HttpIsUpgradedAndOtherSchemesRefused)
{
    // An explicit port 80 is dropped on upgrade, since https would otherwise be tried on the http
    // port, while any other port such as 8080 is kept. A refused address comes back as an empty
    // URL, which prints as an empty string; that covers other schemes, relative addresses and a
    // missing host.
    const struct { const char* url; const char* secure; } cases[] = {
        {"https://dl.example.com/p.zip", "https://dl.example.com/p.zip"},
        {"http://dl.example.com/p.zip?a=1", "https://dl.example.com/p.zip?a=1"},
        {"HTTP://dl.example.com/p", "https://dl.example.com/p"},
        {"http://dl.example.com:80/p", "https://dl.example.com/p"},
        {"http://127.0.0.1:8080/p", "https://127.0.0.1:8080/p"},
        {"ftp://dl.example.com/p.zip", ""},
        {"file:///tmp/p.zip", ""},
        {"/p.zip", ""},
        {"dl.example.com/p.zip", ""},
        {"http:///p.zip", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KVSecureUrl(QUrl(QString::fromUtf8(c.url))).toString(), QString::fromUtf8(c.secure)) << c.url;
}

// Every address the program builds from its own site table is https, so no
// built-in address is ever upgraded or sent in clear text.
TEST(SecureAddress, BuiltInSitesAreHttps)
{
    // This test has no fixture, so it must create the application itself.
    EnsureApp();
    // The site address is a global that the loop changes through SetSite. The checks in the loop
    // are all non-fatal, so the line that restores it is reached even when one of them fails.
    const QString saved = g_SiteUrl;
    for (int row = 1; row <= 5; ++row) {
        SCOPED_TRACE(row);
        g_AppStatus.SetSite(row);
        const KVOnlineIdentity id = KVCurrentOnlineIdentity();
        EXPECT_EQ(QUrl(id.siteUrl).scheme(), "https");
        EXPECT_EQ(QUrl(KVUsrInfo::StatisticsUrl(id.siteUrl)).scheme(), "https");
        // A temporary object made just to read its address; StartCheck is not called on it.
        EXPECT_EQ(KVUpdate(nullptr, id).DescriptionUrl().scheme(), "https");
        EXPECT_EQ(KVCompanionInstallerUrl().scheme(), "https");
    }
    g_SiteUrl = saved;
}

// A Qt message handler is a plain function and cannot capture a variable, so the list it fills has
// to be reached through a global. While this is null, messages are dropped.
QStringList* g_debugLines = nullptr;
void CaptureDebug(QtMsgType, const QMessageLogContext&, const QString& text)
{
    if (g_debugLines != nullptr)
        g_debugLines->append(text);
}

class UpdateTest : public NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        // StartCheck also requests the install count, so each server used for a check needs this
        // answer. Tests that replace the server must register it again.
        server->Route("/software/count/install.asp", Ok("counted"));
    }
    // The description is text with one item per line: the version, the package address, a y or n
    // flag, and optionally the SHA-256 of the package. The route belongs to the current server and
    // is lost when that is replaced.
    void Describe(const QByteArray& text) { server->Route("/update/version.txt", Ok(text)); }
    QByteArray PackageUrl() const { return (server->Base() + "/pkg").toUtf8(); }
    // Runs a check until the description was handled (and a download, if any, ended).
    void RunCheck(KVUpdate& update, int packageRequests)
    {
        // The description count must be exactly 1, so each call needs a server that has not been
        // asked yet. A fatal failure here leaves only this helper, and the calling test goes on.
        update.StartCheck();
        ASSERT_TRUE(QTest::qWaitFor([&] { return server->Count("/update/version.txt") == 1; }, 30000));
        // A download that is due may take its time (TLS under sanitizers);
        // one that is not due must not come within a while either.
        if (packageRequests > 0) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return server->Count("/pkg") >= packageRequests; }, 30000));
        }
        // Catches a package request that should not come, and also a second one after the expected
        // first.
        QTest::qWait(300);
        EXPECT_EQ(server->Count("/pkg"), packageRequests);
    }
    // When run, the script leaves started.flag in the working directory. That file is the proof
    // that a package was really started, not merely downloaded.
    const QByteArray script = "#!/bin/sh\necho ran > started.flag\n";
};

TEST_F(UpdateTest, NewerVersionDownloadsAtOnceAndStartsOnlyAMatchingPackage)
{
    // The fourth line names the package's SHA-256: only a match runs and quits;
    // without one the package is kept and its path shown.
    const struct { const char* what; QByteArray fourth; bool runs; } cases[] = {
        {"matching digest", "\r\n" + Sha256(script), true},
        {"matching digest, upper case", "\r\n" + Sha256(script).toUpper() + "\r\nmore", true},
        {"other digest", "\r\n" + Sha256("something else"), false},
        {"not a digest", "\r\nignored", false},
        {"empty fourth line", "\r\n", false},
        {"three lines", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one folder, so a flag left by an earlier case would look like a start in
        // this one.
        QFile::remove("started.flag");
        // A new server starts with empty counts and no recorded requests, which the exact counts
        // below rely on.
        server = std::make_unique<TestServer>();
        server->Route("/software/count/install.asp", Ok("counted"));
        // The fourth field brings its own leading line break. With an empty field the text
        // therefore ends right after the y and has three lines; with a bare line break it has an
        // empty fourth line.
        Describe("4.7.0.3\r\n" + PackageUrl() + "\r\ny" + c.fourth);
        server->Route("/pkg", Ok(script));
        KVUpdate update(nullptr, Identity());
        // The signal is the updater's request that the program quit for the new version. The spy
        // takes the program's place, so nothing quits here.
        QSignalSpy quit(&update, &KVUpdate::runUpdate);
        // Created before the check starts, because a modal message box would otherwise hold up the
        // test until somebody answered it.
        BoxAnswerer boxes(QMessageBox::Ok);
        RunCheck(update, 1);
        if (c.runs) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return quit.count() == 1; }, 30000));
            // The script runs in a process of its own, so its file may appear some time after the
            // signal.
            EXPECT_TRUE(QTest::qWaitFor([] { return QFileInfo::exists("started.flag"); }, 30000));
            EXPECT_EQ(boxes.seen, 0);
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.seen == 1; }, 30000));
            EXPECT_TRUE(boxes.text.contains(QFileInfo("update.zip").absoluteFilePath())) << boxes.text.toStdString();
            QTest::qWait(200);
            EXPECT_EQ(quit.count(), 0);
            EXPECT_FALSE(QFileInfo::exists("started.flag"));
            // A package that is not started must not be left with execute permission either.
            EXPECT_FALSE(QFileInfo("update.zip").isExecutable());
        }
        EXPECT_EQ(ReadFile("update.zip"), script);
        EXPECT_FALSE(update.ProgressDialog()->isVisible());

        ASSERT_EQ(server->Count("/software/count/install.asp"), 1);
        for (const Request& r : server->requests) {
            // Count matches the path without its query, so the complete target with its version
            // and name is compared here.
            if (r.target.startsWith("/software")) {
                EXPECT_EQ(r.target,
                          "/software/count/install.asp?method=open&version=4.7.0.2&installname=Calvenmoor");
            }
        }
    }
}

TEST_F(UpdateTest, DescriptionsThatEndTheCheckQuietly)
{
    const QByteArray url = PackageUrl();
    // Each case breaks one condition: the flag line is missing, the version is equal, it has five
    // parts against four, or the status is an error although the body would be acceptable.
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
        // Zero package requests are expected, so RunCheck lets its fixed wait pass and then
        // confirms that none came.
        RunCheck(update, 0);
        EXPECT_EQ(quit.count(), 0);
        EXPECT_FALSE(update.ProgressDialog()->isVisible());
        EXPECT_FALSE(QFileInfo::exists("update.zip"));
    }
}

TEST_F(UpdateTest, AskFlagAsksFirstAndNoStops)
{
    // The first flag has spaces around it and the second is upper case: both mean that the user is
    // asked. Only the answer decides whether a download follows.
    const struct { const char* flag; QMessageBox::StandardButton answer; int downloads; } cases[] = {
        {" n ", QMessageBox::No, 0},
        {"N", QMessageBox::Yes, 1},
    };
    for (const auto& c : cases) {
        server = std::make_unique<TestServer>();
        server->Route("/software/count/install.asp", Ok("counted"));
        Describe("4.7.0.3\n" + PackageUrl() + "\n" + QByteArray(c.flag) + "\n" + Sha256(script) + "\n");
        server->Route("/pkg", Ok(script));
        KVUpdate update(nullptr, Identity());
        QSignalSpy quit(&update, &KVUpdate::runUpdate);
        BoxAnswerer answer(c.answer);
        SCOPED_TRACE(c.flag);
        RunCheck(update, c.downloads);
        ASSERT_TRUE(QTest::qWaitFor([&] { return quit.count() == c.downloads; }, 30000));
        // One box in both cases. After Yes the digest matches, so the package starts without a
        // second box showing its path.
        EXPECT_EQ(answer.seen, 1);
        EXPECT_EQ(answer.text, QStringLiteral("检测到软件有更新，新版本的软件具备更强的数据恢复能力！是否立即更新?"));
    }
}

TEST_F(UpdateTest, ProgressIsShownWhileThePackageArrives)
{
    // The padding is made of hash signs, which the shell reads as a comment, so the enlarged
    // package is still a valid script. Its digest is taken over the whole body, padding included.
    Response pkg = Ok(script + QByteArray(4000, '#'));
    Describe("4.7.0.3\n" + PackageUrl() + "\ny\n" + Sha256(pkg.body) + "\n");
    // The server pauses after 1000 bytes of the body until the test lets it go on, which keeps the
    // download open long enough to look at the dialog.
    pkg.holdAfter = 1000;
    server->Route("/pkg", pkg);
    KVUpdate update(nullptr, Identity());
    QSignalSpy quit(&update, &KVUpdate::runUpdate);
    update.StartCheck();
    QProgressDialog* dialog = update.ProgressDialog();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->isVisible(); }, 30000));
    // The request is held once the server has it (the handshake may be slow).
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->Count("/pkg") == 1; }, 30000));
    // Qt reports progress at most every 100 ms: send a second piece later.
    QTest::qWait(200);
    server->SendMore(1000);
    // The first 1000 bytes and the 1000 sent just now. The maximum is the whole package: 34 bytes
    // of script plus 4000 of padding make 4034.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->value() == 2000; }, 30000))
        << dialog->value() << "/" << dialog->maximum();
    EXPECT_EQ(dialog->maximum(), pkg.body.size());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->labelText(), QStringLiteral("正在下载新版本的软件。版本号：4.7.0.3。"));
    server->Release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return quit.count() == 1; }, 30000));
    EXPECT_EQ(ReadFile("update.zip"), pkg.body);
}

TEST_F(UpdateTest, ClosingTheProgressDialogDropsTheDownload)
{
    // No digest is given, so a download that did finish would show a box with the package's path.
    // That makes the box count of zero below a real proof that it was dropped.
    Describe("4.7.0.3\n" + PackageUrl() + "\ny\n");
    Response pkg = Ok(script + QByteArray(4000, '#'));
    pkg.holdAfter = 1000;
    server->Route("/pkg", pkg);
    KVUpdate update(nullptr, Identity());
    QSignalSpy quit(&update, &KVUpdate::runUpdate);
    BoxAnswerer boxes(QMessageBox::Ok);
    update.StartCheck();
    QProgressDialog* dialog = update.ProgressDialog();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->isVisible(); }, 30000));
    // The request is held once the server has it (the handshake may be slow).
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->Count("/pkg") == 1; }, 30000));
    // Qt reports progress at most every 100 ms: send a second piece later.
    QTest::qWait(200);
    server->SendMore(1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->value() == 2000; }, 30000))
        << dialog->value() << "/" << dialog->maximum();
    dialog->close();
    // The rest of the package is released only after the dialog is closed, so a download that was
    // still alive would now complete and be noticed during the wait.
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.seen == 1; }, 30000));
    EXPECT_EQ(boxes.title, QStringLiteral(" "));
    // Qt's error text holds both the address and the server's reason phrase, and both must reach
    // the user.
    EXPECT_TRUE(boxes.text.contains(QStringLiteral("Not Found"))) << boxes.text.toStdString();
    EXPECT_TRUE(boxes.text.contains(QStringLiteral("/pkg"))) << boxes.text.toStdString();
    EXPECT_EQ(quit.count(), 0);
    EXPECT_FALSE(update.ProgressDialog()->isVisible());
}

TEST_F(UpdateTest, NonNativePackageIsOnlyReportedByPath)
{
    // Even with its digest: nothing of this platform would run, so the
    // program does not quit.
    const QByteArray archive("PK\x03\x04 archive", 12);
    Describe("4.7.0.3\n" + PackageUrl() + "\ny\n" + Sha256(archive) + "\n");
    server->Route("/pkg", Ok(archive));
    KVUpdate update(nullptr, Identity());
    QSignalSpy quit(&update, &KVUpdate::runUpdate);
    BoxAnswerer boxes(QMessageBox::Ok);
    update.StartCheck();
    ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.seen == 1; }, 30000));
    EXPECT_TRUE(boxes.text.contains(QFileInfo("update.zip").absoluteFilePath())) << boxes.text.toStdString();
    QTest::qWait(200);
    EXPECT_EQ(quit.count(), 0);
}

TEST_F(UpdateTest, PlantedNamesAreNeverFollowedOrStarted)
{
    Describe("4.7.0.3\n" + PackageUrl() + "\ny\n" + Sha256(script) + "\n");
    server->Route("/pkg", Ok(script));
    {
        // A link at the package name: replaced, its target untouched.
        QFile victim("victim");
        ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
        victim.write("keep");
        victim.close();
        // The arguments are the target and then the name of the link: update.zip becomes a
        // symbolic link to victim. Writing through it would replace the content of victim, which
        // is checked after the download.
        ASSERT_TRUE(QFile::link("victim", "update.zip"));
        KVUpdate update(nullptr, Identity());
        QSignalSpy quit(&update, &KVUpdate::runUpdate);
        update.StartCheck();
        ASSERT_TRUE(QTest::qWaitFor([&] { return quit.count() == 1; }, 30000));
        EXPECT_EQ(ReadFile("victim"), "keep");
        EXPECT_FALSE(QFileInfo("update.zip").isSymLink());
        EXPECT_EQ(ReadFile("update.zip"), script);
    }
    {
        // A name we cannot create: the download is not started, it is a failure.
        server = std::make_unique<TestServer>();
        server->Route("/software/count/install.asp", Ok("counted"));
        Describe("4.7.0.3\n" + PackageUrl() + "\ny\n" + Sha256(script) + "\n");
        server->Route("/pkg", Ok(script));
        QFile::remove("update.zip");
        QFile::remove("started.flag");
        // A folder with something inside stands at the package name. It cannot be opened as a
        // file, and because it is not empty it can neither be removed as a folder nor replaced by
        // a rename.
        ASSERT_TRUE(QDir().mkpath("update.zip/inner"));
        KVUpdate update(nullptr, Identity());
        QSignalSpy quit(&update, &KVUpdate::runUpdate);
        BoxAnswerer boxes(QMessageBox::Ok);
        update.StartCheck();
        ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.seen == 1; }, 30000));
        EXPECT_EQ(quit.count(), 0);
        QTest::qWait(200);
        EXPECT_FALSE(QFileInfo::exists("started.flag"));
    }
}

// Every request of the check ends: a silence, a redirect loop and a
// description longer than 64 KiB end it quietly, a silent package server with
// the download's warning; redirects within the limit are followed.
TEST_F(UpdateTest, RequestsEndOnSilenceRedirectLoopsAndOversizedDescriptions)
{
    // Runs means that the quit signal came once, Warns that one box was shown. Quiet has neither,
    // so it is recognised by the debug line the check writes at its end.
    enum Outcome { Runs, Quiet, Warns };
    const auto moved = [](const QByteArray& to) { return Response{302, "Found", "", {{"Location", to}}, -1, false}; };
    Response silent;
    silent.silent = true;
    const QByteArray valid = "4.7.0.3\n" + PackageUrl() + "\ny\n" + Sha256(script) + "\n";
    // Pads with spaces after the last line break to exactly 65536 bytes, so the four meaningful
    // lines are unchanged. The refused case adds a single space, which makes 65537.
    const QByteArray full = valid + QByteArray(64 * 1024 - valid.size(), ' ');
    const struct { const char* what; Response description; Response package; Outcome outcome; } cases[] = {
        {"description redirected", moved("/update/moved.txt"), Ok(script), Runs},
        {"description of 64 KiB", Ok(full), Ok(script), Runs},
        {"package redirected", Ok(valid), moved("/pkg/real"), Runs},
        {"description redirect loop", moved("/loop"), Ok(script), Quiet},
        {"silent description", silent, Ok(script), Quiet},
        {"description over 64 KiB", Ok(full + " "), Ok(script), Quiet},
        {"package redirect loop", Ok(valid), moved("/loop"), Warns},
        {"silent package", Ok(valid), silent, Warns},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QStringList debug;
        g_debugLines = &debug;
        // The list is local to this pass of the loop, so the handler and the global pointer must
        // be put back before it ends. Only non-fatal checks are used in between, so that always
        // happens.
        const QtMessageHandler previous = qInstallMessageHandler(CaptureDebug);
        QFile::remove("started.flag");
        // The server is kept across the cases here, so its counts keep growing and each case
        // compares against its own starting values.
        const int descriptions = server->Count("/update/version.txt"), packages = server->Count("/pkg"),
                  loops = server->Count("/loop");
        server->Route("/update/version.txt", c.description);
        server->Route("/update/moved.txt", Ok(valid));
        server->Route("/pkg", c.package);
        server->Route("/pkg/real", Ok(script));
        // The loop leads back to the address it was entered from: the package when a warning is
        // expected, otherwise the description.
        server->Route("/loop", moved(c.outcome == Warns ? PackageUrl() : QByteArray("/update/version.txt")));
        KVUpdate update(nullptr, Identity());
        update.set_silence_timeout(2000);  // a TLS handshake in the sanitizer build fits in it
        QSignalSpy quit(&update, &KVUpdate::runUpdate);
        BoxAnswerer boxes(QMessageBox::Ok);
        update.StartCheck();
        // Searches the captured lines afresh on each poll, since the line appears while the event
        // loop runs.
        const auto ended = [&] {
            for (const QString& line : debug)
                if (line.startsWith(QLatin1String("update description:")))
                    return true;
            return false;
        };
        if (c.outcome == Runs)
            EXPECT_TRUE(QTest::qWaitFor([&] { return quit.count() == 1; }, 30000));
        else if (c.outcome == Quiet)
            EXPECT_TRUE(QTest::qWaitFor(ended, 30000));
        else
            EXPECT_TRUE(QTest::qWaitFor([&] { return boxes.seen == 1; }, 30000));
        QTest::qWait(200);
        EXPECT_EQ(quit.count(), c.outcome == Runs ? 1 : 0);
        EXPECT_EQ(boxes.seen, c.outcome == Warns ? 1 : 0);
        // Five redirects are followed, the sixth is not.
        EXPECT_LE(server->Count("/update/version.txt") - descriptions + server->Count("/pkg") - packages, 1 + 6);
        // The requests alternate between the starting address and /loop. The first request and
        // five followed redirects make six, and half of those are for /loop.
        if (QByteArray(c.what).contains("loop"))
            EXPECT_EQ(server->Count("/loop") - loops, 3);
        qInstallMessageHandler(previous);
        g_debugLines = nullptr;
    }
}

// ---------------------------------------------------------------- downloader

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
        // Messages stop being collected before the server is closed and before the list is
        // destroyed with the fixture.
        qInstallMessageHandler(previous);
        g_debugLines = nullptr;
        NetTest::TearDown();
    }
    // Compares whole lines, not parts of them. Qt's debug stream puts a QString in quotes but not
    // a plain literal, which is why the error messages are expected with quotes and words such as
    // finished without.
    bool Logged(const QString& text) const { return debug.contains(text); }
    QStringList debug;
    QtMessageHandler previous = nullptr;
};

TEST_F(DownloadTest, ArgumentChecksRefuseWithTheirMessage)
{
    const QString base = server->Base();
    // The first address has an unclosed bracket and cannot be parsed. The last path lies in a
    // folder that does not exist, so the output file cannot be opened. Each case expects its own
    // message, which shows which check refused it.
    const struct { QString url; QString path; const char* message; } cases[] = {
        {QStringLiteral("http://[::1"), "f", "\"Error:URL has specify a invalid name.\""},
        {QStringLiteral("ftp://127.0.0.1/f"), "f", "\"Error:URL must start with 'https:'\""},
        {QStringLiteral("file:///etc/hostname"), "f", "\"Error:URL must start with 'https:'\""},
        {base, "f", "\"Error:URL's path is empty.\""},
        {base + "/f", QString(), "\"Error:invalid filePath.\""},
        {base + "/f", "no/such/dir/f", "\"Error:Cannot open file.\""},
    };
    for (const auto& c : cases) {
        debug.clear();
        iHttpDownloadS loader(nullptr, nullptr);
        EXPECT_FALSE(loader.downloadFile(QUrl(c.url), c.path)) << c.message;
        EXPECT_TRUE(Logged(QString::fromUtf8(c.message))) << c.message << " got " << debug.join('|').toStdString();
    }
    QTest::qWait(100);
    // A refusal has to come before any network traffic, not merely end in the return value false.
    EXPECT_TRUE(server->requests.empty());
}

// The http form of the test server's address: the program must upgrade it.
QString PlainForm(const QString& base)
{
    QString plain = base;
    return plain.replace(QStringLiteral("https://"), QStringLiteral("http://"));
}

TEST_F(DownloadTest, FolderAddressRedirectsToTheFileWhichIsStarted)
{
    const QByteArray installer = "#!/bin/sh\necho ran > started.flag\n";
    // An http redirect target goes out as https all the same.
    Response moved{302, "Found", "moved", {{"Location", (PlainForm(server->Base()) + "/files/setup.sh").toUtf8()}},
                   -1, false};
    server->Route("/download/brenvatoki/silent/", moved);
    server->Route("/files/setup.sh", Ok(installer));
    QDialog owner;
    owner.show();
    QProgressBar bar;
    iHttpDownloadS loader(nullptr, &bar);
    loader.set_start();
    loader.set_expected_sha256(QString::fromLatin1(Sha256(installer)));
    loader.set_ower_dialog(&owner);
    QWidget* completionParent = nullptr;
    int completions = 0;
    // The loader calls this once the file is there and passes the owner as parent. The zero timer
    // fires as soon as an event loop runs, so the dialog accepts itself and cannot block the test.
    loader.set_complete_dialog([&](QWidget* parent) {
        completionParent = parent;
        ++completions;
        auto* d = new QDialog(parent);
        QTimer::singleShot(0, d, &QDialog::accept);
        return d;
    });
    // The file is saved under the name given here, not under the one the redirect leads to.
    ASSERT_TRUE(loader.downloadFile(QUrl(server->Base() + "/download/brenvatoki/silent/"), "setup.bin"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return completions == 1; }, 30000));
    EXPECT_EQ(ReadFile("setup.bin"), installer);
    EXPECT_TRUE(QTest::qWaitFor([] { return QFileInfo::exists("started.flag"); }, 30000));
    EXPECT_EQ(server->Count("/files/setup.sh"), 1);
    EXPECT_EQ(completionParent, &owner);
    EXPECT_FALSE(owner.isVisible());
    EXPECT_EQ(bar.value(), bar.maximum());
    EXPECT_TRUE(Logged("finished"));
}

// A redirect is followed whatever its body, five times at most; an empty
// answer, a loop or a longer chain end in a reported failure at once.
TEST_F(DownloadTest, RedirectsEndInTheFileOrInAReportedFailure)
{
    const QByteArray installer = "#!/bin/sh\necho ran > started.flag\n";
    const QString base = server->Base();
    auto moved = [](const QString& to, const QByteArray& body) {
        return Response{302, "Found", body, {{"Location", to.toUtf8()}}, -1, false};
    };
    server->Route("/files/setup.sh", Ok(installer));
    server->Route("/empty", Ok(""));
    server->Route("/nobody/", moved(base + "/files/setup.sh", ""));
    // A relative target is resolved against the redirecting address: from /relative/ it leads to
    // /files/setup.sh. The second address of the loop below uses a path without a host.
    server->Route("/relative/", moved("../files/setup.sh", "moved"));
    server->Route("/loop/a", moved(base + "/loop/b", "a"));
    server->Route("/loop/b", moved("/loop/a", ""));
    // Each hop leads to the next lower number and hop 1 to the file. From /chain/5, five redirects
    // and the file make six requests. From /chain/6, the sixth redirect is received at /chain/1
    // but not followed, which also makes six.
    for (int hop = 1; hop <= 6; ++hop) {
        const QString next = hop == 1 ? QStringLiteral("/files/setup.sh") : QStringLiteral("/chain/%1").arg(hop - 1);
        server->Route(QStringLiteral("/chain/%1").arg(hop).toUtf8(), moved(base + next, ""));
    }
    // The empty answer is requested once and the loop is left after six requests: these failures
    // are final and are not retried as a network error would be.
    const struct { const char* path; bool arrives; int requests; const char* message; } cases[] = {
        {"/nobody/", true, 2, nullptr},
        {"/relative/", true, 2, nullptr},
        {"/chain/5", true, 6, nullptr},
        {"/chain/6", false, 6, "\"Error:More than 5 redirects.\""},
        {"/loop/a", false, 6, "\"Error:More than 5 redirects.\""},
        {"/empty", false, 1, "\"Error:The answer was empty.\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        debug.clear();
        const size_t before = server->requests.size();
        QFile::remove("setup.bin");
        iHttpDownloadS loader(nullptr, nullptr);
        // With pauses counted in single milliseconds, an unwanted retry would fall well inside the
        // 200 ms wait below and spoil the request count.
        loader.set_retry_pause_unit(1);
        QSignalSpy failed(&loader, &iHttpDownloadS::downloadFailed);
        ASSERT_TRUE(loader.downloadFile(QUrl(base + c.path), "setup.bin"));
        if (c.arrives) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return Logged("finished"); }, 30000));
            EXPECT_EQ(ReadFile("setup.bin"), installer);
        } else {
            // wait only accepts a signal emitted from now on, so the failure has to be reported
            // from the event loop and not from inside downloadFile.
            ASSERT_TRUE(failed.wait(30000));
            EXPECT_TRUE(Logged(QString::fromUtf8(c.message))) << debug.join('|').toStdString();
        }
        QTest::qWait(200);
        EXPECT_EQ(int(server->requests.size() - before), c.requests);
        EXPECT_EQ(failed.count(), c.arrives ? 0 : 1);
    }
}

TEST_F(DownloadTest, LongerAnswerThanTheLimitIsAFailure)
{
    server->Route("/big", Ok(QByteArray(5000, 'x')));
    server->Route("/fits", Ok(QByteArray(1000, 'y')));
    const struct { const char* path; bool fails; } cases[] = {{"/big", true}, {"/fits", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        debug.clear();
        iHttpDownloadS loader(nullptr, nullptr);
        // The limit is inclusive: 1000 bytes pass and 5000 do not. The count of one at the end
        // shows that an oversized answer is not requested again.
        loader.set_size_limit(1000);
        loader.set_retry_pause_unit(1);
        QSignalSpy failed(&loader, &iHttpDownloadS::downloadFailed);
        ASSERT_TRUE(loader.downloadFile(QUrl(server->Base() + c.path), "f.bin"));
        if (c.fails) {
            ASSERT_TRUE(failed.wait(30000));
            EXPECT_TRUE(Logged("\"Error:File is larger than 1000 bytes.\""));
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return Logged("finished"); }, 30000));
            EXPECT_EQ(QFileInfo("f.bin").size(), 1000);
        }
        QTest::qWait(100);
        EXPECT_EQ(server->Count(c.path), 1);
    }
}

TEST_F(DownloadTest, StalledTransferStartsAgainFromTheBeginning)
{
    const QByteArray body(5000, 'x');
    Response stall = Ok(body);
    stall.holdAfter = 100;
    // A queued answer is used up first and the fixed route serves what follows, so the first
    // transfer stalls after 100 bytes and the second one completes.
    server->Queue("/big", stall);
    server->Route("/big", Ok(body));
    QProgressBar bar;
    iHttpDownloadS loader(nullptr, &bar);
    loader.set_inactivity_timeout(1500);  // a TLS handshake in the sanitizer build fits in it
    loader.set_retry_pause_unit(10);
    ASSERT_TRUE(loader.downloadFile(QUrl(server->Base() + "/big"), "big.bin"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Logged("finished"); }, 30000));
    EXPECT_TRUE(Logged("time out.."));
    // The first pause is one unit, and the unit was set to 10 ms.
    EXPECT_TRUE(Logged("retry 1 in 10 ms"));
    EXPECT_EQ(server->Count("/big"), 2);
    // Exactly the 5000 bytes of the second transfer: the 100 bytes received before the stall must
    // not remain in front of them.
    EXPECT_EQ(ReadFile("big.bin"), body);
    EXPECT_EQ(bar.maximum(), body.size());
    // Finished means finished: the inactivity timer does not fetch it again.
    QTest::qWait(1800);
    EXPECT_EQ(server->Count("/big"), 2);
}

// A server that takes the request and never answers is timed out like a
// stalled one, asked again after the usual pauses, and reported after the
// third silence: within two minutes with the program's own times.
TEST_F(DownloadTest, SilentServerTimesOutAndIsReported)
{
    EXPECT_EQ(iHttpDownloadS::kInactivityMs, 30000);
    // The first attempt and two silent retries at 30 seconds each make 90000 ms. The pauses of 1
    // and 2 seconds, converted from the seconds RetryPause returns, bring it to 93000, below the
    // limit of 120000.
    int worstMs = (1 + iHttpDownloadS::kMaxSilentRetries) * iHttpDownloadS::kInactivityMs;
    for (int retry = 1; retry <= iHttpDownloadS::kMaxSilentRetries; ++retry)
        worstMs += iHttpDownloadS::RetryPause(retry) * 1000;
    EXPECT_LE(worstMs, 120000);

    Response silent;
    silent.silent = true;
    server->Route("/quiet", silent);
    iHttpDownloadS loader(nullptr, nullptr);
    // Long enough for a TLS handshake in the sanitizer build on a busy
    // machine: the server must see every request.
    loader.set_inactivity_timeout(1500);
    loader.set_retry_pause_unit(1);
    QSignalSpy failed(&loader, &iHttpDownloadS::downloadFailed);
    ASSERT_TRUE(loader.downloadFile(QUrl(server->Base() + "/quiet"), "q.bin"));
    // Three silences of 1500 ms and pauses of 1 and 2 ms take about 4.5 seconds, far below this
    // limit.
    ASSERT_TRUE(failed.wait(30000));
    EXPECT_TRUE(Logged("time out.."));
    EXPECT_TRUE(Logged("retry 2 in 2 ms"));
    EXPECT_TRUE(Logged("\"Error:No answer for 1500 ms, 3 times.\""));
    EXPECT_EQ(server->Count("/quiet"), 1 + iHttpDownloadS::kMaxSilentRetries);
    QTest::qWait(300);
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(server->Count("/quiet"), 1 + iHttpDownloadS::kMaxSilentRetries);
}

TEST(DownloadRetry, PausesDoubleFromOneSecondToSixty)
{
    // Retry numbers start at 1. The pause doubles each time, and the seventh would be 64 seconds
    // but is held at 60.
    const int seconds[] = {1, 2, 4, 8, 16, 32, 60, 60, 60, 60};
    // A fatal check, because the loop reads the array up to kMaxRetries and would run past its end
    // if the constant were larger.
    ASSERT_EQ(int(std::size(seconds)), iHttpDownloadS::kMaxRetries);
    for (int retry = 1; retry <= iHttpDownloadS::kMaxRetries; ++retry)
        EXPECT_EQ(iHttpDownloadS::RetryPause(retry), seconds[retry - 1]) << retry;
}

TEST_F(DownloadTest, FailuresRetryAfterGrowingPausesThenAreReported)
{
    // Pauses in units of 3 ms instead of seconds: 303 units in all.
    const int unit = 3, totalUnits = 1 + 2 + 4 + 8 + 16 + 32 + 4 * 60;
    server->Route("/never", Response{404, "Not Found", "no", {}, -1, false});
    // The second address refuses the connection, so nothing of it reaches the test server and its
    // request count is zero. It must still go through the same pauses and the same report.
    const struct { const char* what; QString url; int requests; } cases[] = {
        {"HTTP error", server->Base() + "/never", 1 + iHttpDownloadS::kMaxRetries},
        {"nothing listening", QStringLiteral("https://127.0.0.1:1/never"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        debug.clear();
        const int before = server->Count("/never");
        iHttpDownloadS loader(nullptr, nullptr);
        loader.set_retry_pause_unit(unit);
        QSignalSpy failed(&loader, &iHttpDownloadS::downloadFailed);
        QElapsedTimer clock;
        // Started before the first attempt. The pauses add up to 303 units of 3 ms, which is 909
        // ms; with the 5% allowance at least 863 ms must have passed.
        clock.start();
        ASSERT_TRUE(loader.downloadFile(QUrl(c.url), "n.bin"));
        ASSERT_TRUE(failed.wait(20000));
        // Qt's coarse timers may fire up to 5% early.
        EXPECT_GE(clock.elapsed(), unit * totalUnits * 95 / 100);
        EXPECT_EQ(server->Count("/never") - before, c.requests);

        // Keeps only the retry lines, in the order they came, so a missing, repeated or misplaced
        // pause makes the lists differ. They run from 3 ms for retry 1 to 180 ms for retries 7 to
        // 10.
        QStringList pauses;
        for (const QString& line : debug)
            if (line.startsWith(QLatin1String("retry ")))
                pauses << line;
        QStringList expected;
        for (int retry = 1; retry <= iHttpDownloadS::kMaxRetries; ++retry)
            expected << QStringLiteral("retry %1 in %2 ms").arg(retry).arg(iHttpDownloadS::RetryPause(retry) * unit);
        EXPECT_EQ(pauses, expected);
        EXPECT_TRUE(Logged("\"Error:Download failed after 10 retries.\""));

        // Reported once, and nothing is tried afterwards.
        QTest::qWait(300);
        EXPECT_EQ(failed.count(), 1);
        EXPECT_EQ(server->Count("/never") - before, c.requests);
    }
}

TEST_F(DownloadTest, RetriesEndInSuccessOrWithTheDownloader)
{
    // The first request gets 404, the second 500, and the third falls through to the fixed route
    // and succeeds.
    server->Queue("/flaky", Response{404, "Not Found", "no", {}, -1, false});
    server->Queue("/flaky", Response{500, "Server Error", "no", {}, -1, false});
    server->Route("/flaky", Ok("payload"));
    {
        iHttpDownloadS loader(nullptr, nullptr);
        loader.set_retry_pause_unit(5);
        QSignalSpy failed(&loader, &iHttpDownloadS::downloadFailed);
        ASSERT_TRUE(loader.downloadFile(QUrl(server->Base() + "/flaky"), "f.bin"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return Logged("finished"); }, 30000));
        EXPECT_EQ(server->Count("/flaky"), 3);
        EXPECT_EQ(ReadFile("f.bin"), "payload");
        // 203 is Qt's ContentNotFoundError, the code for the 404 of the first attempt.
        EXPECT_TRUE(Logged("\"Error:NetworkError code:203\""));
        EXPECT_EQ(failed.count(), 0);
    }
    // Destroyed during a pause: the retry never goes out.
    server->Route("/never", Response{404, "Not Found", "no", {}, -1, false});
    // Allocated on the heap so that the test can destroy it in the middle of a pause.
    auto* loader = new iHttpDownloadS(nullptr, nullptr);
    loader->set_retry_pause_unit(100);
    ASSERT_TRUE(loader->downloadFile(QUrl(server->Base() + "/never"), "n.bin"));
    // This line marks the start of the pause. The downloader in the block above used a unit of 5
    // ms, so its own line for retry 1 reads differently and cannot satisfy this wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Logged("retry 1 in 100 ms"); }, 30000));
    delete loader;
    // Four times the pause, so a retry that survived its downloader would have gone out by now.
    QTest::qWait(400);
    EXPECT_EQ(server->Count("/never"), 1);
}

// A site configured as http: statistics, the install count, the update
// description and a download all go out as https to the same port, and a
// plain server there never sees a request.
TEST_F(DownloadTest, HttpSiteAddressesGoOutOnlyAsHttps)
{
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls);
        server = std::make_unique<TestServer>(tls);
        // The offered version equals the program's own, so the check ends after the description
        // and no package request disturbs the count of four.
        server->Route("/update/version.txt", Ok("4.7.0.2\nx\ny\n"));
        server->Route("/f", Ok("data"));
        KVOnlineIdentity id = Identity();
        id.siteUrl = PlainForm(server->Base());
        ASSERT_TRUE(id.siteUrl.startsWith("http://"));

        KVUsrInfo info;
        // Unlike in the other tests, a fixed copy is captured, because this identity carries the
        // http form of the address.
        info.SetIdentitySource([id] { return id; });
        info.SendStatistics(QStringLiteral("start"));
        KVUpdate update(nullptr, id);
        update.StartCheck();
        iHttpDownloadS loader(nullptr, nullptr);
        // The first pause is then a full second, so a failed download is not tried again during
        // the 500 ms wait on the plain server.
        loader.set_retry_pause_unit(1000);
        ASSERT_TRUE(loader.downloadFile(QUrl(id.siteUrl + "/f"), "f.bin"));

        if (tls) {
            // One request from each sender: the statistics post, the install count, the
            // description and the file.
            ASSERT_TRUE(QTest::qWaitFor([&] { return server->requests.size() == 4; }, 30000));
            for (const char* path : {"/", "/software/count/install.asp", "/update/version.txt", "/f"})
                EXPECT_EQ(server->Count(path), 1) << path;
            EXPECT_TRUE(QTest::qWaitFor([&] { return Logged("finished"); }, 30000));
        } else {
            QTest::qWait(500);
            // The clients open with a TLS handshake, which a plain server cannot read as a
            // request, so nothing may be recorded.
            EXPECT_TRUE(server->requests.empty());
        }
        // The server goes while the poster, the updater and the downloader still exist. The short
        // wait lets them handle the closed connections before they are destroyed at the end of the
        // pass.
        server.reset();
        QTest::qWait(50);
    }
}

}  // namespace
