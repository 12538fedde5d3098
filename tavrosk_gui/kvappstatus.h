// The state one recovery shares between the windows, the wizard pages and
// the two workers. The GUI thread owns it; the workers touch their fields
// only while the GUI leaves them alone (see the threads).
#pragma once

#include <atomic>
#include <cstdint>

#include <QObject>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

#include "kvdirtree.h"
#include "kvdisk.h"
#include "kvpartition.h"
#include "kvqtaskstatus.h"
#include "kvrecoverthread.h"
#include "kvscanmodes.h"
#include "kvscanthread.h"

class KVRekindoWizardFace;

class KVAppStatus : public QObject {
    Q_OBJECT
public:
    enum RecoveryType {
        Undelete = 0,
        Unformat = 1,
        PartRecovery = 2,
        DeepRecovery = 3,
        USBRecovery = 4,
        RecbinRecovery = 5,
    };

    KVAppStatus();
    // Asks running workers to stop and waits for them; never kills one.
    ~KVAppStatus() override;
    // The same, while main still runs (the application object's end): the
    // engine globals the workers use may be gone by the time this object is
    // destroyed.
    void StopWorkers();

    void StartScanThread(bool start);
    bool IsScanStarted() const { return scanStarted; }
    bool IsScanFinished() const;
    void StartRecoverThread(bool start);
    bool IsRecoverStarted() const { return recoverStarted; }
    bool IsRecoverFinished() const;
    // What the last copy achieved; valid once IsRecoverFinished.
    const KVCopyResult& GetCopyResult() const { return recoverThread.Result(); }
    void RequestStop();

    uint64_t GetSelectedFileCount();
    uint64_t GetSelectedSize();
    QString FormatSize();
    QString FormatCount();

    void SetLanguage(int value) { language = value; }
    int GetLanguage() const { return language; }
    void SetSite(int row);
    // Needs the language and the skin stored first: it reads the skin's title list.
    void SetSolution(int value);
    int GetSolution() const { return solution; }
    int GetSkin() const { return skin; }
    void SetSkin(int value) { skin = value; }

    QString GetImagePath() const;
    QString GetPublicImagePath() const;
    QString GetProtectedImagePath() const;

    int GetRecoveryType() const { return recoveryType; }
    void SetRecoveryType(int type) { recoveryType = type; }
    boost::shared_ptr<KVDisk> GetCurDisk() const { return curDisk; }
    void SetCurDisk(const boost::shared_ptr<KVDisk>& disk) { curDisk = disk; }
    boost::shared_ptr<KVPartition> GetCurPart() const { return curPart; }
    void SetCurPart(const boost::shared_ptr<KVPartition>& part) { curPart = part; }
    // The results, the scan making them and the workers reading them (copy,
    // preview, thumbnails) reach the disks through plain pointers; the device
    // page frees its disks whenever it lists them anew. A scan therefore
    // keeps the disks and partitions it may read, and they live until the
    // next scan starts (a copy holds its own share). Partitions whose disk is
    // not among the disks kept are left alone.
    void KeepResultSources(const KVDiskList& disks, const KVPartitionList& parts);
    const KVDiskList& GetResultDisks() const { return resultDisks; }
    const KVPartitionList& GetResultParts() const { return resultParts; }
    QString GetTargetFolder() const { return targetFolder; }
    void SetTargetFolder(const QString& folder) { targetFolder = folder; }
    KVRekindoWizardFace* GetMainWindow() const { return mainWindow; }
    void SetMainWindow(KVRekindoWizardFace* window) { mainWindow = window; }
    QString GetContactInfo() const { return contactInfo; }
    // The SHA-256 the companion installer must have to be started.
    void SetCompanionSha256(const QString& digest) { companionSha256 = digest; }
    QString GetCompanionSha256() const { return companionSha256; }
    KVQTaskStatus& GetTaskStatus() { return taskStatus; }

    // The title entries of a title file: split at "\n", each trimmed; a line
    // break after the last line yields an empty last entry. Empty when the
    // file does not open.
    static QStringList ReadTitleList(const QString& path);

private:
    int solution = 0;
    int skin = 0;
    std::atomic<int> recoveryType{0};
    boost::shared_ptr<KVDisk> curDisk;
    boost::shared_ptr<KVPartition> curPart;
    KVDiskList resultDisks;
    KVPartitionList resultParts;
    KVScanThread scanThread;
    bool scanStarted = false;
    KVRecoverThread recoverThread;
    bool recoverStarted = false;

public:
    // The scan result; written by the scan thread, read by the GUI only
    // after IsScanFinished.
    KVDirTreeList dirTreeList;
    // What the scan came to (no readable file system, nothing found, damaged
    // records met); written and read as dirTreeList is.
    ScanResult scanResult;

private:
    QString targetFolder;
    uint64_t selectedFileCount = 0;
    uint64_t selectedSize = 0;
    KVQTaskStatus taskStatus;
    KVRekindoWizardFace* mainWindow = nullptr;
    int language = 0;
    QString contactInfo;
    QString companionSha256;
};

// Built before main, after g_TaskStatus, then the identity strings in the
// order below.
extern KVAppStatus g_AppStatus;
extern QString g_AppTitle;
extern QString g_OrganizationName;
extern QString g_SiteUrl;
extern QString g_DisplayName;
extern QString g_Version;
extern QString g_AppName;
