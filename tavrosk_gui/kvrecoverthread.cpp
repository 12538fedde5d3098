#include "kvrecoverthread.h"

#include <string>

#include "kvappstatus.h"
#include "kvscanmodes.h"
#include "kvtaskstatus.h"
#include "kvusrinfo.h"

KVRecoverThread::KVRecoverThread(QObject* parent) : QThread(parent) {}

bool KVRecoverThread::IsDone(const KVCopyResult& result)
{
    return result.failed == 0 && result.partial == 0 && result.notTried == 0 && result.skipped == 0 &&
           result.error == 0 && !result.stopped && !result.onSource;
}

bool KVRecoverThread::IsComplete(const KVCopyResult& result)
{
    return IsDone(result) && result.NotWhole() == 0;
}

void KVRecoverThread::run()
{
    g_UsrInfo.SendStatistics(tr("恢复开始"));

    g_TaskStatus.SetDetailText(std::string());
    g_TaskStatus.SetStatusText(QStringLiteral("正在初始化恢复过程...").toUtf8().toStdString());
    g_TaskStatus.SetDone(0);
    g_TaskStatus.SetTotal(0);
    // A request confirmed after the previous task's last test would end this
    // copy at its first file.
    g_TaskStatus.SetStopRequested(false);

    setPriority(QThread::TimeCriticalPriority);

    // Own copies: the GUI may empty dirTreeList while the copy runs; the
    // trees stay alive until this list goes.
    std::string target = g_AppStatus.GetTargetFolder().toUtf8().toStdString();
    KVDirTreeList trees = g_AppStatus.dirTreeList;
    // The disks the files lie on, whatever the device page frees meanwhile.
    const KVDiskList disks = g_AppStatus.GetResultDisks();
    const KVPartitionList parts = g_AppStatus.GetResultParts();

    result = KVCopyResult();
    RecoverDirTreeList(trees, target, &result);
    // Only a copy that took every checked file whole counts as complete.
    g_UsrInfo.SendStatistics(IsComplete(result) ? QStringLiteral("恢复完成") : QStringLiteral("恢复未完成"));
}
