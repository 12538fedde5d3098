#include "kvqtaskstatus.h"

#include <ctime>
#include <sstream>

#include "kvtaskstatus.h"

KVQTaskStatus::KVQTaskStatus(QObject* parent, bool setFirstText) : QObject(parent), mpStatus(&g_TaskStatus)
{
    if (setFirstText)
        SetFirstStatusText();
}

void KVQTaskStatus::SetFirstStatusText()
{
    g_TaskStatus.SetStatusText(QStringLiteral("正在分解任务...").toUtf8().toStdString());
}

int KVQTaskStatus::GetElapsedSeconds() const
{
    return static_cast<int>(static_cast<int32_t>(std::time(nullptr)) - mpStatus->GetStatusTime());
}

bool KVQTaskStatus::IsStoppable() const
{
    return mpStatus->IsStoppable();
}

QString KVQTaskStatus::GetDetailText() const
{
    const std::string text = mpStatus->GetDetailText();
    if (text.empty())
        return QString();
    // Up to the first zero byte, as the engine's C strings end there.
    return QString::fromUtf8(text.c_str());
}

QString KVQTaskStatus::GetStatusText() const
{
    // The engine keeps no lock across its text and counters, so a step may
    // change between the two reads; the reader sees at worst one step old.
    const std::string text = mpStatus->GetStatusText();
    std::ostringstream out;
    out << text << "(" << mpStatus->GetProgress() * 100 << "%)";
    return QString::fromUtf8(out.str().c_str());
}

double KVQTaskStatus::GetProgress() const
{
    return mpStatus->GetProgress();
}
