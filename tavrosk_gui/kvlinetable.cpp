#include "kvlinetable.h"

#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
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

QString TranslateSpentTime(const QString& detail)
{
    // The FAT trace search counts its minutes and seconds inside the text, so
    // no line of a table can hold it whole.
    static const QRegularExpression spent(QStringLiteral("^已花费时间: (\\d+)分(\\d+)秒$"));
    const QRegularExpressionMatch m = spent.match(detail);
    if (!m.hasMatch())
        return detail;
    return QCoreApplication::translate("KVLineTable", "已花费时间: %1分%2秒").arg(m.captured(1), m.captured(2));
}

QString TranslateFoundPartition(const QString& detail)
{
    // The lost-partition search prints the size with six decimals.
    static const QRegularExpression found(QStringLiteral("^搜索到一个分区\\. 大小为 ([0-9.]+) GB\\.$"));
    const QRegularExpressionMatch m = found.match(detail);
    if (!m.hasMatch())
        return detail;
    const QString size = QString::number(m.captured(1).toDouble(), 'g', 3) + QStringLiteral(" GB");
    return QCoreApplication::translate("KVLineTable", "搜索到一个分区，大小为 %1。").arg(size);
}

QString TranslateTreeName(const QString& name)
{
    // The names the scan modes give their trees; %1 keeps what varies.
    static const struct {
        QRegularExpression pattern;
        const char* text;
    } names[] = {
        {QRegularExpression(QStringLiteral("^丢失的文件()$")), QT_TRANSLATE_NOOP("KVLineTable", "丢失的文件")},
        {QRegularExpression(QStringLiteral("^格式化丢失的文件()$")), QT_TRANSLATE_NOOP("KVLineTable", "格式化丢失的文件")},
        {QRegularExpression(QStringLiteral("^FAT/丢失的文件()$")), QT_TRANSLATE_NOOP("KVLineTable", "FAT/丢失的文件")},
        {QRegularExpression(QStringLiteral("^FAT/文件碎片()$")), QT_TRANSLATE_NOOP("KVLineTable", "FAT/文件碎片")},
        {QRegularExpression(QStringLiteral("^回收站(\\d+)_丢失的文件$")), QT_TRANSLATE_NOOP("KVLineTable", "回收站%1_丢失的文件")},
        {QRegularExpression(QStringLiteral("^((?:FAT|FAT16|FAT32|NTFS|EXFAT)_[0-9.e+-]+GB)_文件$")),
         QT_TRANSLATE_NOOP("KVLineTable", "%1_文件")},
        {QRegularExpression(QStringLiteral("^((?:FAT|FAT16|FAT32|NTFS|EXFAT)_[0-9.e+-]+GB)_碎片$")),
         QT_TRANSLATE_NOOP("KVLineTable", "%1_碎片")},
    };
    for (const auto& n : names) {
        const QRegularExpressionMatch m = n.pattern.match(name);
        if (!m.hasMatch())
            continue;
        QString text = QCoreApplication::translate("KVLineTable", n.text);
        return m.captured(1).isEmpty() ? text : text.arg(m.captured(1));
    }
    return name;
}

void ShowTaskTexts(QLabel* statusLabel, QLabel* detailLabel, QString status, QString detail,
                   const QString& elapsed, KVLineTables& tables)
{
    if (g_AppStatus.GetLanguage() != 0) {
        status = TranslateByLineTable(status, tables.titleCh, tables.titleEn);
        // A tree's name in "当前文件:" + name is the program's, not the disk's.
        static const QString current = QStringLiteral("当前文件:");
        if (detail.startsWith(current))
            detail = current + TranslateTreeName(detail.mid(current.size()));
        detail = TranslateByLineTable(TranslateFoundPartition(TranslateSpentTime(detail)), tables.infoCh,
                                      tables.infoEn);
    }
    // The time spent goes on a line of its own: beside a long step's name it
    // would run past the label's end.
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setText(status + QLatin1Char('\n') + elapsed);
    detailLabel->setTextFormat(Qt::PlainText);
    detailLabel->setText(detail);
}

int TwoLineHeight(const QLabel* label)
{
    const QRect lines = label->fontMetrics().boundingRect(QRect(), Qt::AlignLeft,
                                                          QStringLiteral("Ag\u6587\nAg\u6587"));
    return lines.height() + 2 * label->margin() + 2;
}

QString FormatElapsedText(const QString& pattern, int seconds)
{
    return pattern.arg(seconds / 3600).arg((seconds % 3600) / 60).arg(seconds % 60);
}
