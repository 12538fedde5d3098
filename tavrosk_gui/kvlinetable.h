// The engine writes its status and detail texts in Chinese; in the English
// interface the scanning and copy pages replace the known lines by their
// English counterparts from paired line tables compiled into the program.
#pragma once

#include <QString>
#include <QStringList>

class QLabel;
class QProgressBar;

// One line table, read from its resource on first use. A table that cannot
// be read stays empty and is tried again at the next use.
struct KVLineTable {
    explicit KVLineTable(const QString& resource) : resource(resource) {}
    // Reads the resource when the table is still empty; true when it has lines.
    bool Load();

    QString resource;
    QStringList lines;
};

// Replaces every occurrence of the first Chinese line that occurs in `text`
// by the English line of the same number; later lines are not tried. Returns
// the text unchanged when no line occurs or the English table lacks the line.
QString TranslateByLineTable(const QString& text, KVLineTable& chinese, KVLineTable& english);

// "已花费时间: " + minutes + "分" + seconds + "秒", the detail text of the FAT
// trace search, through the translator as a whole; any other text unchanged.
QString TranslateSpentTime(const QString& detail);

// The name a scan mode gives one of its trees ("丢失的文件", "FAT/文件碎片",
// "回收站1_丢失的文件", ...) through the translator; any other name unchanged.
QString TranslateTreeName(const QString& name);

// The four tables each progress page keeps for itself.
struct KVLineTables {
    KVLineTable titleCh{QStringLiteral(":/title_ch.txt")};
    KVLineTable titleEn{QStringLiteral(":/title_en.txt")};
    KVLineTable infoCh{QStringLiteral(":/info_ch.txt")};
    KVLineTable infoEn{QStringLiteral(":/info_en.txt")};
};

// Shows the engine's status text with `elapsed` on the line below, and its
// detail text,
// both translated by the tables when the interface is not Chinese. Plain text
// only: the engine's texts name files from the disk.
void ShowTaskTexts(QLabel* statusLabel, QLabel* detailLabel, QString status, QString detail,
                   const QString& elapsed, KVLineTables& tables);

// The height of two lines of the label's font, with Chinese and Latin
// letters alike (the Chinese glyphs come from a taller font).
int TwoLineHeight(const QLabel* label);

// `pattern` (already translated) with %1 hours, %2 minutes and %3 seconds,
// unpadded: 307 seconds give 0:5:7.
QString FormatElapsedText(const QString& pattern, int seconds);

// A progress outside (0, 1) shows the busy indicator; otherwise 10000 steps.
// `readProgress` is asked once for the test and once more for the value.
template <typename Reader>
void ShowStepProgress(QProgressBar* bar, Reader readProgress);

#include <QProgressBar>

template <typename Reader>
void ShowStepProgress(QProgressBar* bar, Reader readProgress)
{
    const double p = readProgress();
    if (p < 0.0000001 || p > 0.9999999) {
        bar->setMaximum(0);
        return;
    }
    bar->setMaximum(10000);
    bar->setValue(static_cast<int>(bar->maximum() * readProgress()));
}
