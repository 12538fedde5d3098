// The desktop's icon for a type of file, for windows that show found files
// by type. Call on the GUI thread only: it builds pixmaps.
#pragma once

#include <QFileIconProvider>
#include <QIcon>
#include <QImage>
#include <QString>

// The one file-icon provider of the program. It needs the application object,
// so it is made at its first use and lives to the end of the process.
extern QFileIconProvider* g_FileIconProvider;
QFileIconProvider& FileIconProvider();

// The theme icon of the type the extension stands for (its MIME type's icon,
// then its generic icon), else the style's plain file icon. Never null.
QIcon KVFileTypeIcon(const QString& extension);

// The type's own picture among the public type icons: the extension in upper
// case + ".png" ("xls" finds no "XLS.png"), else "file.png". Null when
// neither is compiled in. Any thread: no pixmap is made.
QImage KVPublicTypeImage(const QString& extension);
