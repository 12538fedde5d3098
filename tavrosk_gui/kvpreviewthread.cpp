#include "kvpreviewthread.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <QMutexLocker>

#include "kvappstatus.h"
#include "kvfaultguard.h"
#include "kvfiledescriptor.h"
#include "kvfiletypeicon.h"
#include "kvpreview.h"
#include "kvpreviewview.h"

QMutex g_PreviewLock;

namespace {

// The PDF, ZIP and RAR previews are escaped listings joined by "<br>"; the
// first family that takes a type makes its preview, PDF before text.
bool IsListingType(const std::string& upperType)
{
    PDFFilePreview pdf;
    TEXTFilePreview text;
    ZipFilePreview zip;
    RarFilePreview rar;
    if (pdf.IsSupported(upperType))
        return true;
    return !text.IsSupported(upperType) && (zip.IsSupported(upperType) || rar.IsSupported(upperType));
}

// The largest side a kept picture has; the panel scales it down further.
constexpr int kMaxKeptSide = 1000;

}  // namespace

KVPreviewThread::KVPreviewThread(QObject* parent) : QThread(parent), preview(new KVPreview) {}

KVPreviewThread::~KVPreviewThread()
{
    wait();
    delete preview;
}

void KVPreviewThread::run()
{
    running = true;
    RenderPreview();
    running = false;
}

void KVPreviewThread::StoreImage(const QImage& image)
{
    {
        QMutexLocker locker(&view->lock);
        view->previewImage = image;
        view->previewText.clear();
        view->previewIconType.reset();
    }
    QMutexLocker locker(&view->lock);
    view->ready = true;
}

void KVPreviewThread::StoreText(const QString& text, Qt::TextFormat format)
{
    {
        QMutexLocker locker(&view->lock);
        view->previewText = text;
        view->previewFormat = format;
        view->previewImage = QImage();
        view->previewIconType.reset();
    }
    QMutexLocker locker(&view->lock);
    view->ready = true;
}

void KVPreviewThread::RenderPreview()
{
    {
        QMutexLocker locker(&view->lock);
        view->ready = false;
    }
    if (!file)
        return;
    if (file->IsFolder() || file->GetDataSize() > kMaxPreviewSize) {
        ShowTypeIcon();
        return;
    }

    // Results are kept in locals and stored after the guard: a fault skips
    // every destructor and unlock between it and the guard.
    enum class Outcome { None, Image, Text, Icon } outcome = Outcome::None;
    QImage image;
    QString text;
    Qt::TextFormat format = Qt::PlainText;
    SEH_HANDLER guard;
    const bool survived = guard.Run([&] {
        const std::string type = UpperExtension(file);
        if (IsPictureType(type)) {
            const uint64_t size = file->GetDataSize();
            std::vector<char> buffer;
            try {
                buffer.resize(size);
            } catch (const std::bad_alloc&) {
                outcome = Outcome::Icon;
                return;
            }
            int read = 0;
            // The lock is taken and dropped outside the guard of the read, so a
            // fault while reading cannot leave it held.
            g_PreviewLock.lock();
            SEH_HANDLER readGuard;
            const bool readDone = readGuard.Run([&] { read = file->ReadData(buffer.data(), 0, size); });
            g_PreviewLock.unlock();
            if (!readDone) {
                outcome = Outcome::Icon;
                return;
            }
            if (read <= 0)
                return;  // nothing to show: the panel stays hidden
            QImage decoded;
            if (!decoded.loadFromData(reinterpret_cast<const uchar*>(buffer.data()), read, type.c_str())) {
                outcome = Outcome::Icon;
                return;
            }
            if (decoded.width() > kMaxKeptSide)
                decoded = decoded.scaledToWidth(kMaxKeptSide, Qt::FastTransformation);
            if (decoded.height() > kMaxKeptSide)
                decoded = decoded.scaledToHeight(kMaxKeptSide, Qt::FastTransformation);
            image = decoded;
            outcome = Outcome::Image;
        } else {
            std::string generated;
            if (preview->GeneratePreviewString(file, 1024, generated) != 0) {
                outcome = Outcome::Icon;
                return;
            }
            text = QString::fromLocal8Bit(generated.c_str());
            format = IsListingType(type) ? Qt::RichText : Qt::PlainText;
            outcome = Outcome::Text;
        }
    });
    if (!survived)
        outcome = Outcome::Icon;

    switch (outcome) {
    case Outcome::None:
        break;
    case Outcome::Image:
        StoreImage(image);
        break;
    case Outcome::Text:
        StoreText(text, format);
        break;
    case Outcome::Icon:
        ShowTypeIcon();
        break;
    }
}

void KVPreviewThread::ShowTypeIcon()
{
    const QString type = QString::fromLocal8Bit(file->GetExtension().c_str());
    const QImage icon = KVPublicTypeImage(type);
    if (!icon.isNull()) {
        StoreImage(icon);
        return;
    }
    // No picture of ours: the GUI thread asks the desktop for the type's icon.
    {
        QMutexLocker locker(&view->lock);
        view->previewImage = QImage();
        view->previewText.clear();
        view->previewIconType = type;
    }
    QMutexLocker locker(&view->lock);
    view->ready = true;
}
