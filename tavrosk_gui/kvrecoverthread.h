// The worker that copies the checked files of the scan result into the
// target folder.
#pragma once

#include <QThread>

#include "kvdirtree.h"

class KVRecoverThread : public QThread {
    Q_OBJECT
public:
    explicit KVRecoverThread(QObject* parent = nullptr);

    // What the last copy achieved. Read it only once the thread has finished:
    // run() writes it without a lock.
    const KVCopyResult& Result() const { return result; }
    // Every checked file went to the target whole: nothing failed, nothing
    // was written as zeros, and neither a stop nor the target ended the copy.
    static bool IsComplete(const KVCopyResult& result);

protected:
    void run() override;

private:
    KVCopyResult result;
};
