#include "kvappstatus.h"

#include <algorithm>

#include <QCoreApplication>
#include <QFile>

#include "kvdevicelist.h"
#include "kvtaskstatus.h"
#include "logger.h"
#include "kv_version.h"

namespace {

struct SiteRow {
    const char* url;
    const char* contact;
};

// Deployment values: the real addresses and contact numbers are filled in
// per release.
const SiteRow kSites[5] = {
    {"https://www.example.com", QT_TRANSLATE_NOOP("KVAppStatus", "客服电话：000-00000001  客服QQ 10000001")},
    {"https://www.example.net", QT_TRANSLATE_NOOP("KVAppStatus", "客服电话：000-00000002  客服QQ 10000002")},
    {"https://www.example.org", "Email: support@example.org"},
    {"https://en.example.org", "Email: support@en.example.org"},
    {"https://www.example.com", QT_TRANSLATE_NOOP("KVAppStatus", "客服电话：000-00000005")},
};

QString LanguageFolder(int language)
{
    return language == 1 ? QStringLiteral("english") : QStringLiteral("chinese");
}

}  // namespace

// g_TaskStatus (engine) is built before this file's globals: the task-status
// view writes into it. Then these, in this order.
KVAppStatus g_AppStatus;
QString g_AppTitle;
QString g_OrganizationName = QStringLiteral("Example Organisation");
QString g_SiteUrl = QString::fromUtf8(kSites[4].url);
QString g_DisplayName;
QString g_Version = QStringLiteral(KV_VERSION);
QString g_AppName = QStringLiteral("Calvenmoor");

static void InitResources()
{
    // The resources live in this static library: name them so the linker
    // keeps them.
    Q_INIT_RESOURCE(tavrosk_gui);
    Q_INIT_RESOURCE(tavrosk_skins);
}

// The workers are stopped while the application object still exists, before
// any global goes. A recycle-bin scan looks at the partitions of the fixed
// volumes that the device list finds when the scan starts.
static void OnApplicationStart()
{
    qAddPostRoutine([] { g_AppStatus.StopWorkers(); });
    KVScanThread::SetRecbinPartitionSource([] {
        KVDeviceList::RefreshFixedPartitions();
        // The list just freed the disks the scan started with.
        g_AppStatus.KeepResultSources(g_DiskList, g_PartitionList);
        return g_PartitionList;
    });
}
Q_COREAPP_STARTUP_FUNCTION(OnApplicationStart)

KVAppStatus::KVAppStatus() : QObject(nullptr), taskStatus(nullptr, true)
{
    InitResources();
}

KVAppStatus::~KVAppStatus()
{
    StopWorkers();
}

void KVAppStatus::StopWorkers()
{
    const bool recovering = recoverThread.isRunning();
    const bool scanning = scanThread.isRunning();
    if (recovering || scanning)
        g_TaskStatus.SetStopRequested(true);
    if (recovering)
        recoverThread.wait();
    if (scanning)
        scanThread.wait();
}

void KVAppStatus::StartScanThread(bool start)
{
    if (start) {
        log_debug("开启扫描线程\n");
        // The previous results' disks go now: their workers have stopped and
        // a copy of them holds its own share.
        // Each partition before its disk: a partition may use it to the end.
        resultParts.clear();
        resultDisks.clear();
        KVDiskList disks = g_DiskList;
        if (curDisk)
            disks.push_back(curDisk);
        KVPartitionList parts = g_PartitionList;
        if (curPart)
            parts.push_back(curPart);
        KeepResultSources(disks, parts);
        // Idle priority would pin the thread to SCHED_IDLE for its life on
        // Linux; it sets its own priorities in run().
        scanThread.start(QThread::InheritPriority);
        scanStarted = true;
    } else {
        scanStarted = false;
    }
}

void KVAppStatus::KeepResultSources(const KVDiskList& disks, const KVPartitionList& parts)
{
    resultDisks.insert(resultDisks.end(), disks.begin(), disks.end());
    // Only partitions whose disk is kept too: a partition must never outlive
    // the disk it reads (released in the reverse order, partitions first).
    for (const auto& part : parts) {
        if (!part)
            continue;
        const bool diskKept = std::any_of(resultDisks.begin(), resultDisks.end(),
                                          [&part](const auto& disk) { return disk.get() == part->GetDisk(); });
        if (diskKept)
            resultParts.push_back(part);
    }
}

bool KVAppStatus::IsScanFinished() const
{
    return scanStarted && scanThread.isFinished();
}

void KVAppStatus::StartRecoverThread(bool start)
{
    if (start) {
        recoverThread.start(QThread::InheritPriority);
        recoverStarted = true;
    } else {
        recoverStarted = false;
    }
}

bool KVAppStatus::IsRecoverFinished() const
{
    return recoverStarted && recoverThread.isFinished();
}

void KVAppStatus::RequestStop()
{
    if (scanStarted || recoverStarted)
        g_TaskStatus.SetStopRequested(true);
}

uint64_t KVAppStatus::GetSelectedFileCount()
{
    uint64_t sum = 0;
    for (const auto& tree : dirTreeList)
        sum += tree->GetCheckedCount();
    selectedFileCount = sum;
    return sum;
}

uint64_t KVAppStatus::GetSelectedSize()
{
    uint64_t sum = 0;
    for (const auto& tree : dirTreeList)
        sum += tree->GetCheckedSize();
    selectedSize = sum;
    return sum;
}

QString KVAppStatus::FormatSize()
{
    const uint64_t s = GetSelectedSize();
    if (s == 0)
        return tr("0 <font color=\"#000000\"> B");
    const char* pattern;
    double unit;
    if (s > 0x7FFFFFFFull) {
        pattern = "%1 <font color=\"#000000\"> GB";
        unit = 1024.0 * 1024.0 * 1024.0;
    } else if (s > 0x1FFFFFull) {
        pattern = "%1 <font color=\"#000000\"> MB";
        unit = 1024.0 * 1024.0;
    } else if (s > 0x7FFull) {
        pattern = "%1 <font color=\"#000000\"> KB";
        unit = 1024.0;
    } else {
        pattern = "%1 <font color=\"#000000\"> B";
        unit = 1.0;
    }
    uint64_t n = s;
    if (unit > 1.0) {
        // The whole number of units plus one, exact multiples included.
        n = static_cast<uint64_t>(static_cast<double>(s) * 100.0 / unit) / 100 + 1;
    }
    return tr("%1").arg(tr(pattern).arg(n));
}

QString KVAppStatus::FormatCount()
{
    return tr("%1").arg(GetSelectedFileCount());
}

QStringList KVAppStatus::ReadTitleList(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringList();
    // Stored as UTF-8 whatever the session's locale is.
    const QString text = QString::fromUtf8(file.readAll());
    QStringList entries = text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    for (QString& e : entries)
        e = e.trimmed();
    return entries;
}

void KVAppStatus::SetSolution(int value)
{
    solution = value;
    const QStringList titles = ReadTitleList(GetImagePath() + QStringLiteral("title.txt"));
    int index = value;
    if (value >= titles.size()) {
        solution = 9;
        index = 9;
    }
    // No entry for the index (list missing or short, or a negative value):
    // the title stays empty rather than reading outside the list.
    g_AppTitle = (index >= 0 && index < titles.size()) ? titles.at(index) : QString();
    g_DisplayName = g_AppTitle;
}

void KVAppStatus::SetSite(int row)
{
    const SiteRow& site = (row >= 1 && row <= 5) ? kSites[row - 1] : kSites[4];
    const SiteRow& contact = (row >= 1 && row <= 5) ? kSites[row - 1] : kSites[0];
    g_SiteUrl = QString::fromUtf8(site.url);
    contactInfo = QString::fromUtf8(contact.contact);
}

QString KVAppStatus::GetImagePath() const
{
    return tr(":/images/%1/skin%2/").arg(LanguageFolder(language)).arg(skin);
}

QString KVAppStatus::GetPublicImagePath() const
{
    return tr(":/images/public/");
}

QString KVAppStatus::GetProtectedImagePath() const
{
    return tr(":/images/%1/protected/").arg(LanguageFolder(language));
}
