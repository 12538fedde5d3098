// The desktop's icon for a type of file, for windows that show found files
// by type. Call on the GUI thread only: it builds pixmaps.
#pragma once

#include <QFileIconProvider>
#include <QIcon>
#include <QString>

// The one file-icon provider of the program. It needs the application object,
// so it is made at its first use and lives to the end of the process.
extern QFileIconProvider* g_FileIconProvider;
QFileIconProvider& FileIconProvider();

// The theme icon of the type the extension stands for (its MIME type's icon,
// then its generic icon), else the style's plain file icon. Never null.
QIcon KVFileTypeIcon(const QString& extension);
