/*
 * Finds a picture for a file extension, either as an icon of the desktop theme or as an image from
 * the program's own folder, each with a general file picture to fall back on.
 */
#include "kvfiletypeicon.h"

#include <QMimeDatabase>
#include <QMimeType>

#include "kvappstatus.h"

QFileIconProvider* g_FileIconProvider = nullptr;

QFileIconProvider& FileIconProvider()
{
    // The check takes no lock, so two threads must not make the first call together.
    if (g_FileIconProvider == nullptr)
        g_FileIconProvider = new QFileIconProvider;
    return *g_FileIconProvider;
}

QIcon KVFileTypeIcon(const QString& extension)
{
    if (!extension.isEmpty()) {
        // Only the name is looked at: the found file is not on this machine.
        const QMimeType type = QMimeDatabase().mimeTypeForFile(QStringLiteral("file.") + extension,
                                                                QMimeDatabase::MatchExtension);
        // A theme without this name gives a null icon, which leads to the generic name next.
        QIcon icon = QIcon::fromTheme(type.iconName());
        if (icon.isNull())
            icon = QIcon::fromTheme(type.genericIconName());
        if (!icon.isNull())
            return icon;
    }
    return FileIconProvider().icon(QFileIconProvider::File);
}

QImage KVPublicTypeImage(const QString& extension)
{
    const QString folder = g_AppStatus.GetPublicImagePath();
    QImage icon(folder + extension.toUpper() + QStringLiteral(".png"));
    if (icon.isNull() || icon.width() == 0 || icon.height() == 0)
        icon = QImage(folder + QStringLiteral("file.png"));
    return icon;
}
