// The worker that copies the checked files of the scan result into the
// target folder.
#pragma once

#include <QThread>

class KVRecoverThread : public QThread {
    Q_OBJECT
public:
    explicit KVRecoverThread(QObject* parent = nullptr);

protected:
    void run() override;
};
