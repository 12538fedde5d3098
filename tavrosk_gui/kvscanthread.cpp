/*
 * Performs one scan on a worker thread and publishes its outcome in g_AppStatus. run() resets the
 * shared task status and the previous results, then calls the function for the chosen recovery
 * mode. Each of those collects trees and a ScanResult in locals through RunScanMode and assigns
 * both to g_AppStatus at its end, for the GUI to read once the scan has finished. The work runs
 * inside a fault guard, so a fault during RunScanMode is logged and leaves the cleared results in
 * place.
 */
#include "kvscanthread.h"

#include <mutex>
#include <string>

#include "kvappstatus.h"
#include "kvscanmodes.h"
#include "kvtaskstatus.h"
#include "kvusrinfo.h"
#include "logger.h"
#include "platform/process.h"

namespace {

// Guards g_recbinSource, which is installed through a static function and read by the scan thread.
std::mutex g_recbinSourceMutex;
KVScanThread::PartitionSource g_recbinSource;

void Trace(const char* function, const std::string& text)
{
    // The line number is that of this call for every record; the function name and the text tell
    // the call sites apart.
    log_trace("kvscanthread", function, __LINE__, text);
}

}  // namespace

KVScanThread::KVScanThread(QObject* parent) : QThread(parent) {}

void KVScanThread::SetRecbinPartitionSource(PartitionSource source)
{
    // Takes effect with the next recycle-bin scan that copies the source; one that already has its
    // copy keeps using it.
    std::lock_guard<std::mutex> lock(g_recbinSourceMutex);
    g_recbinSource = std::move(source);
}

int CatchException(const KVFaultRecord& record)
{
    // Called from run() after the guard has returned, so the thread id is the scan thread's own.
    // Code and flags are written in decimal as unsigned numbers: a code of 10 reads 10, not a.
    const std::string text = "Exception Caught, Thread ID:" + std::to_string(plat::current_thread_id()) +
                             "\n Exception Code:" + std::to_string(static_cast<unsigned>(record.code)) +
                             "\n\n Exception Flag:" + std::to_string(static_cast<unsigned>(record.flags)) + "\n";
    log_error("kvscanthread", "CatchException", __LINE__, text);
    return 0;
}

void KVScanThread::run()
{
    // Qt ignores setPriority on a thread that is not running, so it is called from inside run().
    // The priority stays low during the reset and is raised just before the scan.
    setPriority(QThread::LowPriority);
    // The guard jumps back over every frame of the work: nothing in the
    // lambda may hold a lock the GUI waits for.
    SEH_HANDLER guard;
    const bool completed = guard.Run([this] {
        log_debug("Current Thread(Scan Thread): " + std::to_string(plat::current_thread_id()) + "\n");
        g_UsrInfo.SendStatistics(tr("扫描开始"));

        // The scanning page polls these values; without the reset it would show the last scan's
        // step, file and progress until the engine sets new ones.
        g_TaskStatus.SetDetailText(std::string());
        g_TaskStatus.SetStatusText(tr("正在初始化扫描过程...").toUtf8().toStdString());
        g_TaskStatus.SetDone(0);
        g_TaskStatus.SetTotal(0);
        // A request left over from an earlier scan or copy must not stop this one.
        g_TaskStatus.SetStopRequested(false);

        setPriority(QThread::TimeCriticalPriority);
        // Cleared before the mode is chosen, so that a fault halfway or a type without a case
        // cannot leave the previous scan's trees to be shown as this one's.
        g_AppStatus.dirTreeList.clear();
        g_AppStatus.scanResult = ScanResult();

        switch (g_AppStatus.GetRecoveryType()) {
        case KVAppStatus::Undelete:
            Trace("run", "Before: Undelete();");
            Undelete();
            Trace("run", "After: Undelete();");
            break;
        case KVAppStatus::Unformat:
            Trace("run", "Before: Unformat();");
            Unformat();
            Trace("run", "After: Unformat();");
            break;
        case KVAppStatus::PartRecovery:
            Trace("run", "Before: PartRecovery();");
            PartRecovery();
            Trace("run", "After: PartRecovery();");
            break;
        // Both types share one function, which asks for the type again to choose its scan mode and
        // target.
        case KVAppStatus::DeepRecovery:
        case KVAppStatus::USBRecovery:
            Trace("run", "Before: DeepRecovery();");
            DeepRecovery();
            Trace("run", "After: DeepRecovery();");
            break;
        case KVAppStatus::RecbinRecovery:
            Trace("run", "Before: RecbinRecovery();");
            RecbinRecovery();
            Trace("run", "After: RecbinRecovery();");
            break;
        default:
            break;
        }
        g_UsrInfo.SendStatistics(QStringLiteral("扫描结束"));
    });
    // A fault jumps out of the lambda, so whatever followed it there, such as the After trace and
    // the closing statistic, has not run.
    if (!completed)
        CatchException(guard.Record());
}

void KVScanThread::Undelete()
{
    // The shared pointer keeps the partition alive for the whole scan, while RunScanMode works on
    // the raw one.
    boost::shared_ptr<KVPartition> part = g_AppStatus.GetCurPart();
    KVDirTreeList list;
    ScanResult result;
    // Without a chosen partition there is nothing to scan.
    if (part)
        RunScanMode(ScanMode::Undelete, list, part.get(), part->GetDisk(), {}, &result);
    Trace("Undelete", "dirTreeList.size: " + std::to_string(list.size()));
    g_AppStatus.dirTreeList = list;
    g_AppStatus.scanResult = result;
}

void KVScanThread::Unformat()
{
    boost::shared_ptr<KVPartition> part = g_AppStatus.GetCurPart();
    KVDirTreeList list;
    ScanResult result;
    // With no partition chosen the list stays empty and the result default, and both are still
    // published below.
    if (part)
        RunScanMode(ScanMode::Unformat, list, part.get(), part->GetDisk(), {}, &result);
    Trace("Unformat", "dirTreeList.size: " + std::to_string(list.size()));
    g_AppStatus.dirTreeList = list;
    g_AppStatus.scanResult = result;
}

void KVScanThread::PartRecovery()
{
    boost::shared_ptr<KVDisk> disk = g_AppStatus.GetCurDisk();
    KVDirTreeList list;
    ScanResult result;
    // Works on the whole disk: the partition argument is null even when a partition is chosen,
    // since the search is for partitions themselves.
    if (disk)
        RunScanMode(ScanMode::PartRecovery, list, nullptr, disk.get(), {}, &result);
    Trace("PartRecovery", "dirTreeList.size: " + std::to_string(list.size()));
    g_AppStatus.dirTreeList = list;
    g_AppStatus.scanResult = result;
}

void KVScanThread::DeepRecovery()
{
    boost::shared_ptr<KVPartition> part = g_AppStatus.GetCurPart();
    boost::shared_ptr<KVDisk> disk = g_AppStatus.GetCurDisk();
    KVDirTreeList list;
    ScanResult result;
    // Three targets, tested in this order. USB recovery scans the disk that holds the chosen
    // partition and passes no partition; otherwise a chosen partition is scanned on its disk;
    // failing that, the chosen disk is scanned whole. With both a partition and a disk chosen, a
    // deep scan therefore takes the partition.
    if (g_AppStatus.GetRecoveryType() == KVAppStatus::USBRecovery) {
        const std::string where = " in if(g_AppStatus.GetRecoveryType() == KVAppStatus::USBRecovery)";
        Trace("DeepRecovery", "Before: DeepRecovery::DeepRecovery()" + where);
        // This mode scans nothing but the disk, so a partition without one leaves the list empty.
        if (part && part->GetDisk() != nullptr)
            RunScanMode(ScanMode::USB, list, nullptr, part->GetDisk(), {}, &result);
        Trace("DeepRecovery", "After: DeepRecovery::DeepRecovery()" + where);
    } else if (part) {
        const std::string where = " in else if(g_AppStatus.GetCurPart().get() != NULL)";
        Trace("DeepRecovery", "Before: DeepRecovery::DeepRecovery()" + where);
        RunScanMode(ScanMode::Deep, list, part.get(), part->GetDisk(), {}, &result);
        Trace("DeepRecovery", "After: DeepRecovery::DeepRecovery()" + where);
    } else {
        Trace("DeepRecovery", "Before: DeepRecovery::DeepRecovery() in else");
        if (disk)
            RunScanMode(ScanMode::Deep, list, nullptr, disk.get(), {}, &result);
        Trace("DeepRecovery", "After: DeepRecovery::DeepRecovery() in else");
    }
    Trace("DeepRecovery", "dirTreeList.size: " + std::to_string(list.size()));
    g_AppStatus.dirTreeList = list;
    g_AppStatus.scanResult = result;
}

void KVScanThread::RecbinRecovery()
{
    PartitionSource source;
    {
        // Held just for the copy. The source is called after the lock is released: a fault in it
        // jumps past the frames without unlocking, and SetRecbinPartitionSource would then wait
        // forever.
        std::lock_guard<std::mutex> lock(g_recbinSourceMutex);
        source = g_recbinSource;
    }
    // Calling an empty std::function throws, so an uninstalled source becomes an empty partition
    // list instead.
    const KVPartitionList partitions = source ? source() : KVPartitionList();
    KVDirTreeList list;
    ScanResult result;
    // Neither partition nor disk is passed; the list alone names what to scan.
    RunScanMode(ScanMode::Recbin, list, nullptr, nullptr, partitions, &result);
    Trace("RecbinRecovery", "dirTreeList.size: " + std::to_string(list.size()));
    g_AppStatus.dirTreeList = list;
    g_AppStatus.scanResult = result;
}
