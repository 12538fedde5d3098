// The desktop's icon for a type of file, for windows that show found files
// by type. Call on the GUI thread only: it builds pixmaps.
#pragma once

#include <QIcon>
#include <QString>

// The theme icon of the type the extension stands for (its MIME type's icon,
// then its generic icon), else the style's plain file icon. Never null.
QIcon KVFileTypeIcon(const QString& extension);
