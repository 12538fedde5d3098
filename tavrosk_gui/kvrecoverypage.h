// The result page: what a scan found, as a folder tree beside a file list
// (or, after a signature scan, a grid of thumbnails), with the filter bar,
// the check boxes that choose what to copy, and the floating preview panel.
#pragma once

#include <string>

#include <QItemSelection>
#include <QList>
#include <QMap>
#include <QPoint>
#include <QTableView>
#include <QThread>
#include <QTreeView>

#include "kvwizardpage.h"

class KVFileDescriptor;
class KVDirTree;
class KVPreviewThread;
class KVPreviewView;
class KVPushButton;
class KVThumbailView;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressDialog;
class QStackedLayout;
class QStandardItem;
class QStandardItemModel;
class QTimer;

class KVTreeView : public QTreeView {
    Q_OBJECT
public:
    explicit KVTreeView(QWidget* parent = nullptr);

    // Where the mouse last moved over the view (viewport coordinates).
    QPoint lastMousePos;

signals:
    void folderChange(QItemSelection selected, QItemSelection deselected);

protected:
    // A release reports the folder under it again, so a click on the
    // selected folder shows it again.
    void mouseReleaseEvent(QMouseEvent* event) override;
    // Only remembers the position: no drag selection, no hover.
    void mouseMoveEvent(QMouseEvent* event) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
};

class KVTableView : public QTableView {
    Q_OBJECT
public:
    explicit KVTableView(QWidget* parent = nullptr);

    QPoint lastMousePos;

signals:
    void tvSpread(int i);
    void tvSelectionChange(QItemSelection selected, QItemSelection deselected);

protected:
    // Reports the row (-1 over empty space); never edits.
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
};

class KVRecoveryPage : public KVWizardPage {
    Q_OBJECT
public:
    explicit KVRecoveryPage(QWidget* parent = nullptr);
    ~KVRecoveryPage() override;

    // Builds the model from g_AppStatus.dirTreeList; always 0.
    int initializePage() override;

    // The file list (true) or the thumbnail grid (false) is shown.
    bool IsTableShown() const;

    // May rename the top recycle-bin folder (English interface).
    QIcon GetFileIcon(KVFileDescriptor* file);
    void ApplyCheckState(QStandardItem* item, Qt::CheckState state);
    void ClearSearchResults();

    // What the tests and the main window look at.
    QStandardItemModel* Model() const { return model; }
    QStandardItem* ResultRootItem() const { return resultRootItem; }
    QStandardItem* SearchRootItem() const { return searchRootItem; }
    KVTreeView* TreeView() const { return treeView; }
    KVTableView* TableView() const { return tableView; }
    KVThumbailView* ThumbnailView() const { return thumbnailView; }
    KVPreviewView* PreviewView() const { return previewView; }
    KVPreviewThread* PreviewThread() const { return previewThread; }
    QComboBox* TimeCombo() const { return timeCombo; }
    QComboBox* SizeCombo() const { return sizeCombo; }
    QComboBox* TypeCombo() const { return typeCombo; }
    QLineEdit* NameEdit() const { return nameEdit; }
    QLabel* TitleLabel() const { return titleLabel; }
    KVPushButton* SearchButton() const { return searchButton; }
    KVPushButton* PreButton() const { return preButton; }
    KVPushButton* NextButton() const { return nextButton; }
    QTimer* UpdateTimer() const { return updateTimer; }
    KVFileDescriptor* FileOf(QStandardItem* item) const { return itemFiles.value(item, nullptr); }
    QStandardItem* SearchOrigin(QStandardItem* result) const { return searchOrigins.value(result, nullptr); }
    const QList<QStandardItem*>& FileItems() const { return fileItems; }
    KVFileDescriptor* SelectedFolder() const { return selectedFolder; }
    KVFileDescriptor* ShownFolder() const { return shownFolder; }

    // Rows of the folder the file list was last made to show (process-wide).
    static int lastFolderRowCount;
    // updateGUI() is filling the grid (process-wide).
    static bool tilesLoading;

public slots:
    void folderSelectionChanged(QItemSelection selected, QItemSelection deselected);
    void fileSelectionChanged(QItemSelection selected, QItemSelection deselected);
    void tableViewSpreadAt(int i);
    void itemChanged(QStandardItem* item);
    void next();
    void pre();
    void search();
    void showPreview();
    void updateGUI();
    // Stops the thumbnails, empties the page and releases the results on a
    // worker behind a busy dialog; returns when all is released.
    void SyncClearAllDataAndGUI();
    void ClearAllData();
    void ClearGUI();
    // ClearGUI, then waits for a running preview: from then on no worker
    // reads a descriptor, so the results may be released. The model stays.
    void StopWork();
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void IterativelyParseDirTree(QStandardItem* parent, KVFileDescriptor* folder, KVDirTree* tree, int* counter);
    QList<QStandardItem*> MakeFileRow(KVFileDescriptor* file);
    // Gives the list's columns from `from` up to `to` (exclusive) their widths.
    void SetListColumnWidths(int from, int to);
    int ConditionColumnWidth() const;
    int TimeColumnWidth() const;
    // The model's item at `index`, never creating one.
    QStandardItem* ItemAt(const QModelIndex& index) const;
    void StopThumbnails();
    // The page is the window's current one (or stands alone).
    bool IsOnScreen();
    void WaitForPreview();
    void ShowFilterBar(bool show);
    QString Heading(bool withTip) const;
    void ClearModelAndBookkeeping();

    QTimer* updateTimer;
    KVTreeView* treeView;
    KVTableView* tableView;
    QStackedLayout* viewStack;
    KVThumbailView* thumbnailView;
    QLabel* titleLabel;
    QLabel* timeLabel;
    QLabel* sizeLabel;
    QLabel* typeLabel;
    QLabel* nameLabel;
    QLabel* contactLabel;
    QComboBox* timeCombo;
    QComboBox* sizeCombo;
    QComboBox* typeCombo;
    QLineEdit* nameEdit;
    KVPushButton* searchButton;
    KVPushButton* preButton;
    KVPushButton* nextButton;
    QProgressDialog* buildProgress = nullptr;
    KVPreviewView* previewView;
    KVPreviewThread* previewThread;
    QStandardItemModel* model;
    QStandardItem* resultRootItem = nullptr;
    KVFileDescriptor* shownFolder = nullptr;
    KVFileDescriptor* selectedFolder = nullptr;
    QStandardItem* searchRootItem = nullptr;
    QMap<QStandardItem*, KVFileDescriptor*> itemFiles;
    QMap<QStandardItem*, QStandardItem*> searchOrigins;
    QList<QStandardItem*> fileItems;
    QMap<std::string, int> extensionCounters;
    int buildProgressCount = 0;
    bool searching = false;
};

// Releases g_AppStatus.dirTreeList off the GUI thread, for
// KVRecoveryPage::SyncClearAllDataAndGUI.
class KVRecoveryModePageClearThread : public QThread {
    Q_OBJECT
public:
    explicit KVRecoveryModePageClearThread(KVRecoveryPage* page);

protected:
    void run() override;

private:
    KVRecoveryPage* page;
};
