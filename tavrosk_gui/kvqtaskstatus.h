// The GUI's read-only window on g_TaskStatus, polled by the scanning and
// copy pages on every timer tick.
#pragma once

#include <QObject>
#include <QString>

class KVTaskStatus;

class KVQTaskStatus : public QObject {
    Q_OBJECT
public:
    // Sets the first status text, the one shown until a task sets another.
    // A view built during static initialisation passes false and leaves that
    // to SetFirstStatusText once the application object exists: the engine's
    // g_TaskStatus lives in another library, whose globals may be built later.
    explicit KVQTaskStatus(QObject* parent = nullptr, bool setFirstText = true);

    static void SetFirstStatusText();

    // Seconds since the status text last changed.
    int GetElapsedSeconds() const;
    bool IsStoppable() const;
    QString GetDetailText() const;
    // The status text with the progress appended as "(33%)".
    QString GetStatusText() const;
    double GetProgress() const;

private:
    KVTaskStatus* mpStatus;
};
