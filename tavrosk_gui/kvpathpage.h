// Where the recovered files go: proposes a folder with room for the checked
// files away from the scanned device, checks the user's choice (making a
// missing folder) and starts the copy.
#pragma once

#include <cstdint>

#include "kvwizardpage.h"

class KVPushButton;
class QLabel;
class QLineEdit;

class KVPathPage : public KVWizardPage {
    Q_OBJECT
public:
    explicit KVPathPage(QWidget* parent = nullptr);

    int initializePage() override;
    void RefreshInfoText();

    // The volume a target path is judged by. Where the other platform takes
    // the drive letter of the path's first character, a path here is asked
    // of the file system that holds it.
    static QString TargetRoot(const QString& path);
    // The root shown in the warning about files not yet recovered: the
    // mount point that holds the path.
    static QString TargetDriveName(const QString& path);
    // The free-space test: the volume needs 2 % more room than the files take.
    static bool HasRoom(uint64_t freeBytes, uint64_t size);
    // Whether the file system holding `folder` (or its nearest existing
    // parent) lies on a disk the current result was scanned from.
    static bool IsOnScannedDevice(const QString& folder);
    // The copy target for a chosen folder: its subfolder "RecoveredData",
    // with or without a trailing separator typed.
    static QString TargetFolderOf(const QString& folder);

public slots:
    void next();
    void pre();
    void selectPath();

public:
    QLabel* titleLabel;
    QLabel* promptLabel;
    QLineEdit* pathEdit;
    KVPushButton* folderButton;
    QLabel* infoLabel;
    KVPushButton* backButton;
    KVPushButton* nextButton;
};
