#include "kvfiletypeicon.h"

#include <map>

#include <QMimeDatabase>

QFileIconProvider& KVIconProvider()
{
    static QFileIconProvider provider;
    return provider;
}

QIcon KVFileTypeIcon(const std::string& extension)
{
    static std::map<std::string, QIcon> cache;
    auto found = cache.find(extension);
    if (found != cache.end())
        return found->second;

    QIcon icon;
    const QList<QMimeType> types =
        QMimeDatabase().mimeTypesForFileName(QStringLiteral("file.") + QString::fromLocal8Bit(extension.c_str()));
    for (const QMimeType& type : types) {
        icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
        if (!icon.isNull())
            break;
    }
    if (icon.isNull())
        icon = KVIconProvider().icon(QFileIconProvider::File);
    cache.emplace(extension, icon);
    return icon;
}
