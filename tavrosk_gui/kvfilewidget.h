// One tile of the thumbnail grid: a found file's picture (or text, or type
// icon), its check box and its name. The picture is made by a worker thread
// that the grid hands from tile to tile; the tile applies the worker's result
// on the GUI thread once the worker has finished.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QWidget>

class KVFileDescriptor;
class KVPreview;

class KVFileThumbailThread;

// Serialises the thumbnail workers' image reads: one tile reads the disk for
// a picture at a time.
extern QMutex g_ThumbnailLock;

// The picture area of a tile. The worker leaves its result here under the
// locks; Update() shows it on the GUI thread.
class KVFileThumbailLabel : public QLabel {
    Q_OBJECT
public:
    explicit KVFileThumbailLabel(QWidget* parent = nullptr);

    // Worker side: each replaces what waits of its kind.
    void SetPendingText(const QString& text);
    void SetPendingImage(const QImage& image);
    // No picture of the type's own: the GUI thread takes the desktop's icon
    // for the extension when it applies the result.
    void SetPendingTypeIcon(const QString& extension);

    // The size the desktop's type icons are drawn at.
    static constexpr int TypeIconSize = 128;

public slots:
    void Update();
    void ClearPreview();

private:
    bool textPending;
    bool pixmapPending;
    QString pendingText;
    // Decoded off the GUI thread, so an image: pixmaps are made in Update().
    QImage pendingImage;
    // Set with pixmapPending when pendingPixmap is null: the desktop's icon
    // for this extension is wanted.
    bool typeIconPending;
    QString pendingIconExtension;
    QMutex textLock;
    QMutex pixmapLock;
};

// Renders one tile's picture; reused for every tile of a grid.
class KVFileThumbailThread : public QThread {
    Q_OBJECT
public:
    explicit KVFileThumbailThread(QObject* parent = nullptr);
    ~KVFileThumbailThread() override;

    // Set before each start, while the thread is not running.
    void SetLabel(KVFileThumbailLabel* target) { label = target; }
    void SetFile(KVFileDescriptor* descriptor) { file = descriptor; }

    // Where the text of a file that is not a picture comes from: 0 with the
    // text in `out`, anything else when there is none. Without a source set
    // here, each thread asks its own preview dispatcher.
    using PreviewTextSource = std::function<int(KVFileDescriptor* file, int count, std::string& out)>;
    static void SetPreviewTextSource(PreviewTextSource source);

    // Files above this size are never read for a thumbnail.
    static constexpr uint64_t MaxThumbnailSize = 104857600;

protected:
    void run() override;

private:
    void Render();
    void ShowTypeIcon();

    KVFileThumbailLabel* label = nullptr;
    KVFileDescriptor* file = nullptr;
    std::unique_ptr<KVPreview> preview;
    // The read buffer outlives a fault in the guarded work, which skips the
    // destructors of its frames.
    QByteArray buffer;
    std::atomic<bool> holdsThumbnailLock{false};
};

class KVFileWidget : public QWidget {
    Q_OBJECT
public:
    explicit KVFileWidget(QWidget* parent = nullptr);

    // Also marks a file that is not whole with the word of its worst reason
    // in the picture's corner.
    void SetFileDescriptor(KVFileDescriptor* descriptor);
    KVFileDescriptor* GetFileDescriptor() const { return file; }
    // Sets the file's flag and the box, without the box's clicked().
    void SetChecked(bool checked);
    // Attaches a worker that is not running (null detaches): its finished()
    // then applies the result to this tile.
    void SetThumbnailThread(KVFileThumbailThread* thread);
    KVFileThumbailThread* GetThumbnailThread() const { return thumbnailThread; }
    void StartThumbnail();
    bool IsThumbnailRunning() const;
    void WaitThumbnail();
    // Before the results go: waits for the tile's worker and lets go of the
    // descriptor and the worker, so that a finished() still queued for the
    // tile reads nothing.
    void Detach();
    // The result has been applied; the grid passes over updated tiles.
    bool IsUpdated() const { return updated; }
    // The mark of a file that is not whole (hidden for a whole one).
    QLabel* VerdictLabel() const { return verdictLabel; }

public slots:
    void SetFileChecked(bool checked);
    void UpdatePreviewWidget();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QCheckBox* checkBox;
    QLabel* nameLabel;
    KVFileThumbailLabel* thumbnailLabel;
    QLabel* verdictLabel;
    std::atomic<KVFileThumbailThread*> thumbnailThread{nullptr};
    KVFileDescriptor* file = nullptr;
    // Set on the GUI thread, read by the grid's generation thread.
    std::atomic<bool> updated{false};
};
