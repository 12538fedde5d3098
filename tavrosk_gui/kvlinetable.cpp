#include "kvlinetable.h"

#include <QFile>
#include <QLabel>
#include <QTextStream>

#include "kvappstatus.h"

bool KVLineTable::Load()
{
    if (!lines.isEmpty())
        return true;
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QTextStream in(&file);
    // Stored as UTF-8 whatever the session's locale is.
    in.setCodec("UTF-8");
    while (!in.atEnd())
        lines.append(in.readLine());
    return !lines.isEmpty();
}

QString TranslateByLineTable(const QString& text, KVLineTable& chinese, KVLineTable& english)
{
    chinese.Load();
    english.Load();
    for (int i = 0; i < chinese.lines.size(); ++i) {
        const QString& line = chinese.lines.at(i);
        // An empty line would match every text.
        if (line.isEmpty() || !text.contains(line, Qt::CaseSensitive))
            continue;
        if (i >= english.lines.size())
            return text;
        QString out = text;
        out.replace(line, english.lines.at(i), Qt::CaseSensitive);
        return out;
    }
    return text;
}

void ShowTaskTexts(QLabel* statusLabel, QLabel* detailLabel, QString status, QString detail,
                   const QString& elapsed, KVLineTables& tables)
{
    if (g_AppStatus.GetLanguage() != 0) {
        status = TranslateByLineTable(status, tables.titleCh, tables.titleEn);
        detail = TranslateByLineTable(detail, tables.infoCh, tables.infoEn);
    }
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setText(status + QStringLiteral("\t\t\t") + elapsed);
    detailLabel->setTextFormat(Qt::PlainText);
    detailLabel->setText(detail);
}

QString FormatElapsedText(const QString& pattern, int seconds)
{
    return pattern.arg(seconds / 3600).arg((seconds % 3600) / 60).arg(seconds % 60);
}
