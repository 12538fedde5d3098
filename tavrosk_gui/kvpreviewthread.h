// The worker behind the preview panel: reads the selected found file from
// the source disk and leaves a picture, a text or the file type's icon in the
// panel. One preview at a time; the GUI starts the next one only after
// `running` has dropped.
#pragma once

#include <atomic>

#include <QImage>
#include <QMutex>
#include <QString>
#include <QThread>

class KVFileDescriptor;
class KVPreview;
class KVPreviewView;

// Held while a preview reads an image file's data.
extern QMutex g_PreviewLock;

class KVPreviewThread : public QThread {
    Q_OBJECT
public:
    explicit KVPreviewThread(QObject* parent = nullptr);
    ~KVPreviewThread() override;

    bool IsRunning() const { return running.load(); }

    // Set by the GUI thread before each start; neither is owned.
    KVFileDescriptor* file = nullptr;
    KVPreviewView* view = nullptr;

    // Files above this are never read: they show their type icon.
    static constexpr uint64_t kMaxPreviewSize = 104857600;

protected:
    void run() override;

private:
    void RenderPreview();
    void ShowTypeIcon();
    void StoreImage(const QImage& image);
    void StoreText(const QString& text, Qt::TextFormat format);

    KVPreview* preview;
    std::atomic<bool> running{false};
};
