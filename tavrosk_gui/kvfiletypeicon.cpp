#include "kvfiletypeicon.h"

#include <QFileIconProvider>
#include <QMimeDatabase>
#include <QMimeType>

QIcon KVFileTypeIcon(const QString& extension)
{
    if (!extension.isEmpty()) {
        // Only the name is looked at: the found file is not on this machine.
        const QMimeType type = QMimeDatabase().mimeTypeForFile(QStringLiteral("file.") + extension,
                                                                QMimeDatabase::MatchExtension);
        QIcon icon = QIcon::fromTheme(type.iconName());
        if (icon.isNull())
            icon = QIcon::fromTheme(type.genericIconName());
        if (!icon.isNull())
            return icon;
    }
    return QFileIconProvider().icon(QFileIconProvider::File);
}
