/*
 * Fills a scrolling grid of tiles with thumbnails made in the background. StartGeneration queues
 * the tiles, a generation thread takes them from the end of the queue and runs each through one
 * shared worker, and a GUI timer repaints the finished ones once a second. Scrolling and resizing
 * append the visible tiles again, which puts them ahead of those still waiting. The queue, the
 * finished list and the serving flag are shared between the threads under generationLock. The
 * lists hold plain pointers, so the thread has to be stopped and the lists emptied before tiles go
 * away.
 */
#include "kvthumbailview.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMutexLocker>
#include <QScrollBar>

#include "kvfiledescriptor.h"

KVThumbailGenerationThread::KVThumbailGenerationThread(QObject* parent) : QThread(parent)
{
    tileThread = new KVFileThumbailThread(this);
}

KVThumbailGenerationThread::~KVThumbailGenerationThread()
{
    // A QThread must not be destroyed while it runs, so the flag is raised and the run is waited
    // for.
    stopRequested = true;
    wait();
}

void KVThumbailGenerationThread::RequestStop()
{
    {
        // The lock keeps run() from clearing serving between the two steps below, which would
        // leave the flag set for the next run.
        QMutexLocker locker(&generationLock);
        stopRequested = true;
        // Nothing would clear it, and the next run would end at once.
        if (!serving)
            stopRequested = false;
    }
    // Gives the loop time to notice the flag but does not prove that it has ended; callers that
    // need this wait for the thread themselves.
    QThread::msleep(100);
}

bool KVThumbailGenerationThread::Enqueue(const QList<KVFileWidget*>& queued)
{
    QMutexLocker locker(&generationLock);
    queue.append(queued);
    if (serving)
        return false;
    // Set before the thread is started, so a second call in between returns false and only one
    // caller starts it.
    serving = true;
    return true;
}

void KVThumbailGenerationThread::StartServing()
{
    // A run that found the queue empty may still be returning.
    wait();
    // Linux: started at the inherited priority, never the idle class.
    start(QThread::InheritPriority);
}

void KVThumbailGenerationThread::DropQueue()
{
    QMutexLocker locker(&generationLock);
    queue.clear();
}

QList<KVFileWidget*> KVThumbailGenerationThread::GetQueue()
{
    QMutexLocker locker(&generationLock);
    return queue;
}

void KVThumbailGenerationThread::run()
{
    for (;;) {
        KVFileWidget* tile = nullptr;
        {
            // Held only while a tile is taken, so the GUI thread can queue more tiles during the
            // slow thumbnail work.
            QMutexLocker locker(&generationLock);
            if (queue.isEmpty()) {
                stopRequested = false;
                serving = false;
                return;
            }
            tile = queue.takeLast();
        }
        // A tile can be queued several times; once it reports itself updated, its other entries
        // are passed over without any pause.
        if (!tile->IsUpdated()) {
            tile->SetThumbnailThread(tileThread);
            tile->StartThumbnail();
            while (tile->IsThumbnailRunning()) {
                if (stopRequested) {
                    tile->WaitThumbnail();
                    break;
                }
                QThread::msleep(50);
            }
            // Past its finished(): the next tile may take the worker over.
            tileThread->wait();
            {
                // Only the pointer is handed over here; the repaint is left to UpdateGUI, which
                // runs in the GUI thread.
                QMutexLocker locker(&generationLock);
                if (owner != nullptr)
                    owner->finishedTiles.append(tile);
            }
            QThread::msleep(200);
        }
        // The rest of the queue is kept on a stop. A later run would serve it too, unless
        // DropQueues empties it first.
        if (stopRequested) {
            QMutexLocker locker(&generationLock);
            stopRequested = false;
            serving = false;
            return;
        }
    }
}

KVThumbailWidget::KVThumbailWidget(QWidget* parent) : QWidget(parent)
{
    flowLayout = new KVFlowLayout(0, 5, 5);
    setLayout(flowLayout);
    generationThread = new KVThumbailGenerationThread(this);
    generationThread->SetOwner(this);
    updateTimer = new QTimer(this);
    updateTimer->setInterval(1000);
    updateTimer->setSingleShot(false);
    connect(updateTimer, SIGNAL(timeout()), this, SLOT(UpdateGUI()));
}

KVThumbailWidget::~KVThumbailWidget()
{
    if (generationThread->isRunning()) {
        generationThread->RequestStop();
        QThread::msleep(50);
    }
    // Waits in slices of 10 ms, so events for this thread are still delivered while the run ends.
    while (!generationThread->wait(10))
        QCoreApplication::processEvents();
    // The tiles go with the widget; no run may hand one over any more.
    generationThread->SetOwner(nullptr);
}

void KVThumbailWidget::AddTile(KVFileWidget* tile)
{
    flowLayout->addWidget(tile);
    tiles.append(tile);
}

void KVThumbailWidget::StartGeneration()
{
    {
        // Appended backwards because the thread takes from the end: tiles 0, 1, 2 are queued as 2,
        // 1, 0 and served as 0, 1, 2. QueueVisibleTiles then adds the visible ones behind them and
        // starts the thread if needed.
        QMutexLocker locker(&generationThread->generationLock);
        for (int i = tiles.size() - 1; i >= 0; --i)
            generationThread->queue.append(tiles.at(i));
    }
    updateTimer->start();
    if (!tiles.isEmpty())
        QueueVisibleTiles();
}

// The upper 70 percent of a tile has to reach the band. With a band from 200 to 500 and tiles 100
// high, one at 140 reaches 210 and counts, one at 120 reaches only 190 and does not. At the lower
// end, touching the edge at 500 is enough.
bool KVThumbailWidget::InBand(int tileY, int tileHeight, int bandTop, int bandHeight)
{
    return tileY <= bandTop + bandHeight && bandTop <= tileY + 0.7 * tileHeight;
}

QList<KVFileWidget*> KVThumbailWidget::VisibleTiles()
{
    int minimum = 0;
    int maximum = 0;
    int value = 0;
    int viewportHeight = 0;
    if (scrollArea != nullptr) {
        const QScrollBar* bar = scrollArea->verticalScrollBar();
        minimum = bar->minimum();
        maximum = bar->maximum();
        value = bar->value();
        viewportHeight = scrollArea->viewport()->height();
    }
    int bandHeight = height();
    int bandTop = 0;
    // Without a scroll range the whole grid is the band. Otherwise the bar's position is scaled to
    // the hidden height: grid 1000, viewport 400, range 0 to 600 and value 300 give a top of 300.
    if (minimum < maximum) {
        bandHeight = viewportHeight;
        bandTop = static_cast<int>(static_cast<double>(height() - viewportHeight) * (value - minimum) /
                                   (maximum - minimum));
    }
    QList<KVFileWidget*> visible;
    for (int i = tiles.size() - 1; i >= 0; --i) {
        KVFileWidget* tile = tiles.at(i);
        tile->updateGeometry();
        if (InBand(tile->y(), tile->height(), bandTop, bandHeight))
            visible.append(tile);
    }
    return visible;
}

void KVThumbailWidget::QueueVisibleTiles()
{
    if (generationThread->Enqueue(VisibleTiles()))
        generationThread->StartServing();
}

void KVThumbailWidget::StopGeneration()
{
    updateTimer->stop();
    generationThread->RequestStop();
    while (generationThread->isRunning())
        QThread::msleep(10);
    generationThread->wait();
}

void KVThumbailWidget::DropQueues()
{
    updateTimer->stop();
    QMutexLocker locker(&generationThread->generationLock);
    finishedTiles.clear();
    generationThread->queue.clear();
}

void KVThumbailWidget::ClearTiles()
{
    // The order matters: a running thread could still use a tile or append it to the finished list
    // after that list was cleared.
    StopGeneration();
    DropQueues();
    // The tiles may be deleted later than the results they show are freed.
    for (KVFileWidget* tile : tiles)
        tile->Detach();
    tiles.clear();
    flowLayout->ClearItems();
}

void KVThumbailWidget::UpdateGUI()
{
    QList<KVFileWidget*> finished;
    {
        // Swapping the list out keeps the lock short; the repaints run without it and do not hold
        // up the thread.
        QMutexLocker locker(&generationThread->generationLock);
        finished.swap(finishedTiles);
    }
    while (!finished.isEmpty()) {
        KVFileWidget* tile = finished.takeLast();
        tile->repaint();
        tile->SetThumbnailThread(nullptr);
    }
}

void KVThumbailWidget::SliderMoved(int)
{
    if (!tiles.isEmpty())
        QueueVisibleTiles();
}

void KVThumbailWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (!tiles.isEmpty())
        QueueVisibleTiles();
}

void KVThumbailWidget::wheelEvent(QWheelEvent* event)
{
    // The base class ignores the event, so it travels on to the scroll area, which does the
    // scrolling.
    QWidget::wheelEvent(event);
    if (!tiles.isEmpty())
        QueueVisibleTiles();
}

void KVThumbailWidget::paintEvent(QPaintEvent*) {}

KVThumbailView::KVThumbailView(QWidget* parent) : QWidget(parent)
{
    scrollArea = new QScrollArea(this);
    thumbailWidget = new KVThumbailWidget(scrollArea);
    thumbailWidget->SetScrollArea(scrollArea);
    scrollArea->setWidget(thumbailWidget);
    // The grid takes the viewport's width, so rows wrap at the visible width.
    scrollArea->setWidgetResizable(true);
    connect(scrollArea->verticalScrollBar(), SIGNAL(sliderMoved(int)), thumbailWidget, SLOT(SliderMoved(int)));
    auto* layout = new QHBoxLayout;
    layout->addWidget(scrollArea);
    layout->setContentsMargins(0, 0, 0, 0);
    setLayout(layout);
}

void KVThumbailView::AddFile(KVFileDescriptor* file)
{
    if (file == nullptr || file->IsFolder())
        return;
    auto* tile = new KVFileWidget(thumbailWidget);
    thumbailWidget->AddTile(tile);
    tile->SetFileDescriptor(file);
}

void KVThumbailView::StartGeneration()
{
    // Ends the old run and empties both lists first, so tiles left from an earlier start are not
    // served a second time.
    thumbailWidget->StopGeneration();
    thumbailWidget->DropQueues();
    thumbailWidget->StartGeneration();
}

void KVThumbailView::StopGeneration()
{
    thumbailWidget->StopGeneration();
}

void KVThumbailView::Clear()
{
    thumbailWidget->ClearTiles();
}

void KVThumbailView::SetAllChecked(bool checked)
{
    thumbailWidget->GetFlowLayout()->SetAllChecked(checked);
}
