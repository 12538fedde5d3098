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
    // Every checked file was written in full from the source: nothing
    // failed, nothing was written with zeros or cut short, nothing was left
    // out, and neither a stop nor the target ended the copy. Some of the
    // files may still not be whole (overwritten, guessed, damaged).
    static bool IsDone(const KVCopyResult& result);
    // Done, and every file written was judged whole: the only copy the
    // window calls complete.
    static bool IsComplete(const KVCopyResult& result);

protected:
    void run() override;

private:
    KVCopyResult result;
};
