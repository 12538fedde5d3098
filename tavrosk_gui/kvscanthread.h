// The worker that runs one scan of the chosen recovery mode and hands the
// found trees over through g_AppStatus.dirTreeList.
#pragma once

#include <functional>

#include <QThread>

#include "kvdisk.h"
#include "kvfaultguard.h"

class KVScanThread : public QThread {
    Q_OBJECT
public:
    explicit KVScanThread(QObject* parent = nullptr);

    // The partitions a recycle-bin scan looks at (the fixed, mounted volumes).
    // The device list installs its enumeration here; without one the scan
    // sees no partition.
    using PartitionSource = std::function<KVPartitionList()>;
    static void SetRecbinPartitionSource(PartitionSource source);

protected:
    void run() override;

private:
    void Undelete();
    void Unformat();
    void PartRecovery();
    void DeepRecovery();
    void RecbinRecovery();
};

// Logs a fault caught by the scan's guard. Returns 0.
int CatchException(const KVFaultRecord& record);
