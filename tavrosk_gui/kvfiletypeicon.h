// Icons of file types for the result views, as the desktop's icon theme
// draws them; GUI thread only.
#pragma once

#include <string>

#include <QFileIconProvider>
#include <QIcon>

// The one provider of the generic icons (folder, file, trash can), made on
// first use.
QFileIconProvider& KVIconProvider();

// The theme's icon for files ending in "." + `extension`, else the
// provider's file icon. Asked once per extension (compared byte by byte, so
// "JPG" and "jpg" are looked up apart) and cached for the process.
QIcon KVFileTypeIcon(const std::string& extension);
