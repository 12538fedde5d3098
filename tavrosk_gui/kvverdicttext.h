// What the window says of the engine's verdict on a found file's bytes
// (KVVerdict bits): a short word for the list and the tiles, and a tip that
// explains each reason. A whole file has neither.
#pragma once

#include <cstdint>

#include <QColor>
#include <QCoreApplication>
#include <QString>
#include <QStringList>

class KVVerdictText {
    Q_DECLARE_TR_FUNCTIONS(KVVerdictText)
public:
    // The word of the worst reason (the one a copy counts the file under);
    // empty for a whole file.
    static QString Word(uint8_t verdict);
    // One line for each reason set, worst first, each its word and what it
    // means for the file's contents; empty for a whole file.
    static QString Tip(uint8_t verdict);
    // The words of every reason, worst first: what the list column must fit.
    static QStringList Words();
    // The colour the words are shown in.
    static QColor Color() { return QColor(0xb0, 0x10, 0x10); }
};
