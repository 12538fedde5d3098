/*
 * Turns a byte of verdict bits into translated text by scanning one table that is ordered worst
 * first. Word looks up the single bit that WorstVerdict picks, while Tip tests each row and so
 * gives one line per set bit, in table order. A verdict that matches no row yields an empty string
 * from both.
 */
#include "kvverdicttext.h"

#include <QStringList>

#include "kvfiledescriptor.h"

namespace {

// The table only marks its strings for translation; tr() looks them up at each call, so they
// follow the translator installed then.
struct Reason {
    KVVerdict reason;
    const char* word;
    const char* tip;
};

// Worst first, in the order WorstVerdict() takes them.
const Reason kReasons[] = {
    {VerdictOverwritten, QT_TRANSLATE_NOOP("KVVerdictText", "已被覆盖"),
     QT_TRANSLATE_NOOP("KVVerdictText", "它的簇现在被其他文件使用，恢复出的内容可能属于那个文件。")},
    {VerdictDamaged, QT_TRANSLATE_NOOP("KVVerdictText", "已损坏"),
     QT_TRANSLATE_NOOP("KVVerdictText", "按它的文件格式检查，结构已损坏或结尾不对。")},
    {VerdictPartial, QT_TRANSLATE_NOOP("KVVerdictText", "不完整"),
     QT_TRANSLATE_NOOP("KVVerdictText", "它有一部分无法读取或已缺失，恢复出的文件在那里是零，或者比原文件短。")},
    {VerdictGuessed, QT_TRANSLATE_NOOP("KVVerdictText", "部分为推测"),
     QT_TRANSLATE_NOOP("KVVerdictText", "它后面的部分是推测出来的：磁盘上没有记录它们在哪里，可能不是这个文件的内容。")},
};

}  // namespace

QString KVVerdictText::Word(uint8_t verdict)
{
    const KVVerdict worst = WorstVerdict(verdict);
    for (const Reason& r : kReasons)
        if (r.reason == worst)
            return tr(r.word);
    return QString();
}

QString KVVerdictText::Tip(uint8_t verdict)
{
    QStringList lines;
    for (const Reason& r : kReasons)
        if ((verdict & r.reason) != 0)
            lines << tr("%1：%2").arg(tr(r.word), tr(r.tip));
    return lines.join(QLatin1Char('\n'));
}

QStringList KVVerdictText::Words()
{
    QStringList words;
    for (const Reason& r : kReasons)
        words << tr(r.word);
    return words;
}
