// The thumbnail grid of the result page: a scroll area over a grid of tiles
// whose thumbnails are made one at a time, visible tiles first.
#pragma once

#include <atomic>

#include <QList>
#include <QMutex>
#include <QScrollArea>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include "kvfilewidget.h"
#include "kvflowlayout.h"

class KVFileDescriptor;
class KVThumbailWidget;

// Serves the grid's queue of tiles from its end, one tile at a time, through
// the one tile worker.
class KVThumbailGenerationThread : public QThread {
    Q_OBJECT
public:
    explicit KVThumbailGenerationThread(QObject* parent = nullptr);
    ~KVThumbailGenerationThread() override;

    void SetOwner(KVThumbailWidget* grid) { owner = grid; }
    // Asks the loop to end after the current tile; sleeps 100 ms.
    void RequestStop();
    KVFileThumbailThread* GetTileThread() const { return tileThread; }

    // Appends tiles to the queue; true when nothing serves the queue any
    // more and the caller must start the thread.
    bool Enqueue(const QList<KVFileWidget*>& queued);
    // Starts the thread when Enqueue said so; waits for a run that is just
    // ending first.
    void StartServing();
    void DropQueue();
    QList<KVFileWidget*> GetQueue();

protected:
    void run() override;

private:
    QList<KVFileWidget*> queue;
    KVThumbailWidget* owner = nullptr;
    std::atomic<bool> stopRequested{false};
    QMutex generationLock;
    KVFileThumbailThread* tileThread;
    // Under generationLock: a run is on its way and will look at the queue
    // again. Cleared in the same locked step that finds the queue empty, so
    // tiles queued after that start a new run instead of being left behind.
    bool serving = false;

    friend class KVThumbailWidget;
};

class KVThumbailWidget : public QWidget {
    Q_OBJECT
public:
    explicit KVThumbailWidget(QWidget* parent = nullptr);
    ~KVThumbailWidget() override;

    void SetScrollArea(QScrollArea* area) { scrollArea = area; }
    void AddTile(KVFileWidget* tile);
    void StartGeneration();
    void QueueVisibleTiles();
    // Returns when the generation thread and its tile worker have ended.
    void StopGeneration();
    void DropQueues();
    void ClearTiles();

    // The tiles in the visible band, in the order they are queued (last first).
    QList<KVFileWidget*> VisibleTiles();
    // Whether a tile at `tileY`, `tileHeight` high, counts as inside the band
    // that starts at `bandTop` and is `bandHeight` high.
    static bool InBand(int tileY, int tileHeight, int bandTop, int bandHeight);

    const QList<KVFileWidget*>& GetTiles() const { return tiles; }
    KVFlowLayout* GetFlowLayout() const { return flowLayout; }
    KVThumbailGenerationThread* GetGenerationThread() const { return generationThread; }
    bool IsUpdateTimerActive() const { return updateTimer->isActive(); }

public slots:
    void UpdateGUI();
    void SliderMoved(int value);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    KVFlowLayout* flowLayout;
    QList<KVFileWidget*> tiles;
    QScrollArea* scrollArea = nullptr;
    QTimer* updateTimer;
    // Guarded by the generation thread's generationLock.
    QList<KVFileWidget*> finishedTiles;
    KVThumbailGenerationThread* generationThread;

    friend class KVThumbailGenerationThread;
};

class KVThumbailView : public QWidget {
    Q_OBJECT
public:
    explicit KVThumbailView(QWidget* parent = nullptr);

    // Folders get no tile.
    void AddFile(KVFileDescriptor* file);
    // After the tiles of a folder have been added.
    void StartGeneration();
    // Returns when the generation has ended.
    void StopGeneration();
    void Clear();
    void SetAllChecked(bool checked);
    KVThumbailWidget* GetThumbailWidget() const { return thumbailWidget; }
    QScrollArea* GetScrollArea() const { return scrollArea; }

private:
    KVThumbailWidget* thumbailWidget;
    QScrollArea* scrollArea;
};
