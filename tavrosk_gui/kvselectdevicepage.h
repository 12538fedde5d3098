// Lists the disks and partitions and lets the user choose the one to scan.
#pragma once

#include <QIcon>
#include <QList>

#include "kvwizardpage.h"

class KVDeviceList;
struct KVDeviceEntry;
class KVPushButton;
class QLabel;
class QTableWidget;

class KVSelectDevicePage : public KVWizardPage {
    Q_OBJECT
public:
    explicit KVSelectDevicePage(QWidget* parent = nullptr);

    // Rebuilds the table; -1 refuses the switch when there is no device
    // (the mode page is on screen again by then).
    int initializePage() override;

    KVDeviceList* DeviceList() const { return deviceList; }
    int SelectedRow() const { return selectedRow; }

public slots:
    void selectChanged(int currentRow, int currentColumn, int previousRow, int previousColumn);
    void next();
    void pre();

public:
    QTableWidget* deviceTable;
    QLabel* titleLabel;
    QLabel* contactLabel;
    KVPushButton* nextButton;
    KVPushButton* backButton;

private:
    KVDeviceList* deviceList;
    // The rows of the last refresh, owned by the device list.
    QList<KVDeviceEntry*> entries;
    int selectedRow = -1;
};

// The icon of a device row: the system's drive icon for a partition, the
// hard-disk picture for a whole disk.
QIcon GetDeviceIcon(const KVDeviceEntry& entry);

