/*
 * Makes a tile's preview on a worker thread and shows it on the GUI thread. StartThumbnail() gives
 * the worker the tile's label and descriptor; run() calls Render() under a fault guard, and the
 * outcome waits in the label as a text, an image or a wish for an icon. The worker's finished()
 * then calls UpdatePreviewWidget(), which fills in name, box and tooltip and lets the label's
 * Update() show what waits. Label and descriptor must outlive the worker's run, which is why
 * Detach() waits first.
 */
#include "kvfilewidget.h"

#include <mutex>

#include <QHBoxLayout>
#include <QMutexLocker>
#include <QPixmap>
#include <QVBoxLayout>

#include "kvappstatus.h"
#include "kvfaultguard.h"
#include "kvfiledescriptor.h"
#include "kvfiletypeicon.h"
#include "kvpreview.h"
#include "kvverdicttext.h"
#include "logger.h"
#include "platform/process.h"

QMutex g_ThumbnailLock;

namespace {

// Guards the source below, which all workers share.
std::mutex g_previewSourceMutex;
KVFileThumbailThread::PreviewTextSource g_previewSource;

// Preview texts come from disks: shown as plain text so that no markup in
// them is ever interpreted (rich text would load <img> sources from local
// paths). The preview layer's own line breaks become real ones and the
// entities of its escaped listings their characters, as rich text would
// have shown them.
QString PlainPreviewText(const QString& text)
{
    QString plain = text;
    plain.replace(QLatin1String("<br>"), QLatin1String("\n"));
    plain.replace(QLatin1String("&lt;"), QLatin1String("<"));
    plain.replace(QLatin1String("&gt;"), QLatin1String(">"));
    plain.replace(QLatin1String("&quot;"), QLatin1String("\""));
    // Must come last: "&amp;lt;" stands for the text "&lt;", and replacing the ampersand first
    // would turn it into "<".
    plain.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return plain;
}

}  // namespace

KVFileThumbailLabel::KVFileThumbailLabel(QWidget* parent) : QLabel(parent)
{
    setStyleSheet(tr("border: 1px solid black ; border-radius: 1px ;"));
    // The public image folder has no placeholder; the language's protected
    // folder has one. A missing picture leaves the area empty.
    const QPixmap placeholder(g_AppStatus.GetProtectedImagePath() + QStringLiteral("preview.png"));
    if (!placeholder.isNull())
        setPixmap(placeholder.scaledToHeight(150, Qt::FastTransformation));
    setMargin(4);
    setWordWrap(true);
    setAlignment(Qt::AlignCenter);
    // The three flags have no initial value in the class, and Update() reads them even if no
    // worker has left anything.
    textPending = false;
    pixmapPending = false;
    typeIconPending = false;
}

void KVFileThumbailLabel::SetPendingText(const QString& text)
{
    QMutexLocker locker(&textLock);
    pendingText = text;
    textPending = true;
}

void KVFileThumbailLabel::SetPendingImage(const QImage& image)
{
    QMutexLocker locker(&pixmapLock);
    pendingImage = image;
    // Image and type icon share one pending slot, so the newer takes the place of the older.
    typeIconPending = false;
    pendingIconExtension.clear();
    pixmapPending = true;
}

void KVFileThumbailLabel::SetPendingTypeIcon(const QString& extension)
{
    QMutexLocker locker(&pixmapLock);
    // Drops an image still waiting, which the icon replaces.
    pendingImage = QImage();
    typeIconPending = true;
    pendingIconExtension = extension;
    pixmapPending = true;
}

void KVFileThumbailLabel::Update()
{
    {
        // A waiting text goes first and ends the call; a picture waiting beside it stays pending
        // for the next Update().
        QMutexLocker locker(&textLock);
        if (textPending) {
            setAlignment(Qt::AlignLeft | Qt::AlignTop);
            setPixmap(QPixmap());
            // Set before the text, or QLabel would guess the format and could take the file's
            // content for markup.
            setTextFormat(Qt::PlainText);
            setText(PlainPreviewText(pendingText));
            pendingText.clear();
            textPending = false;
            return;
        }
    }
    QMutexLocker locker(&pixmapLock);
    if (!pixmapPending)
        return;
    setAlignment(Qt::AlignCenter);
    QPixmap picture;
    if (typeIconPending)
        picture = KVFileTypeIcon(pendingIconExtension).pixmap(TypeIconSize, TypeIconSize);
    else
        picture = QPixmap::fromImage(pendingImage);
    // Only ever scaled down, keeping the aspect ratio, to fit both ways.
    if (!picture.isNull() && picture.height() > height())
        picture = picture.scaledToHeight(height(), Qt::FastTransformation);
    // Tests the width left by the first step. In an area of 150 by 150, a picture of 600 by 400
    // first becomes 225 by 150 and then 150 by 100.
    if (!picture.isNull() && picture.width() > width())
        picture = picture.scaledToWidth(width(), Qt::FastTransformation);
    // A null picture is set too and leaves the area empty.
    setPixmap(picture);
    pixmapPending = false;
    typeIconPending = false;
    pendingIconExtension.clear();
    pendingImage = QImage();
}

void KVFileThumbailLabel::ClearPreview() {}

KVFileThumbailThread::KVFileThumbailThread(QObject* parent) : QThread(parent), preview(new KVPreview) {}

KVFileThumbailThread::~KVFileThumbailThread()
{
    // Destroying a running QThread ends the program, and run() still uses the members, so the wait
    // comes before they go.
    wait();
}

void KVFileThumbailThread::SetPreviewTextSource(PreviewTextSource source)
{
    // Takes effect from the next text preview on: a Render() already past its copy goes on with
    // the old source.
    std::lock_guard<std::mutex> lock(g_previewSourceMutex);
    g_previewSource = std::move(source);
}

void KVFileThumbailThread::run()
{
    // Done here because setPriority() has an effect only on a running thread.
    setPriority(QThread::LowPriority);
    if (label == nullptr || file == nullptr)
        return;
    SEH_HANDLER guard;
    const bool completed = guard.Run([this] { Render(); });
    // The buffer is a member and would otherwise hold up to 100 MB until the next picture. This
    // runs after a fault as well.
    buffer.clear();
    if (completed)
        return;
    // The jump back skipped the unlock of a read that faulted.
    if (holdsThumbnailLock.exchange(false))
        g_ThumbnailLock.unlock();
    const std::string text = "Exception Caught, Thread ID:" + std::to_string(plat::current_thread_id()) +
                             "Code:" + std::to_string(static_cast<unsigned>(guard.Code())) + " " +
                             "Flag:" + std::to_string(static_cast<unsigned>(guard.Flags()));
    log_trace("kvfilewidget", "CatchSehException", __LINE__, text);
    log_fatal("kvfilewidget", "CatchSehException", __LINE__, text);
    // After a fault the tile still gets a picture, the one of its type.
    ShowTypeIcon();
}

void KVFileThumbailThread::Render()
{
    // Leaves at most one result in the label: a type icon for folders, large files and failures,
    // else the decoded picture or the preview text. The size limit holds for texts too; a file of
    // exactly 104857600 bytes is still read.
    const uint64_t size = file->GetDataSize();
    if (file->IsFolder() || size > MaxThumbnailSize) {
        ShowTypeIcon();
        return;
    }
    const std::string extension = UpperExtension(file);
    if (IsPictureType(extension)) {
        // The limit above keeps the size within an int.
        buffer.resize(static_cast<int>(size));
        g_ThumbnailLock.lock();
        // The flag is up only around the read, so that run() can tell after a fault whether this
        // thread still has to unlock.
        holdsThumbnailLock = true;
        const int read = file->ReadData(buffer.data(), 0, size);
        holdsThumbnailLock = false;
        g_ThumbnailLock.unlock();
        // Nothing is left for the label here, so it keeps what it shows.
        if (read <= 0)
            return;
        QImage image;
        // Decodes only the bytes the read returned, which can be fewer than the size asked for.
        if (!image.loadFromData(reinterpret_cast<const uchar*>(buffer.constData()), read, extension.c_str()))
            ShowTypeIcon();
        else
            label->SetPendingImage(image);
        return;
    }
    PreviewTextSource source;
    {
        // Copied under the lock and called outside it, so a slow source does not hold up other
        // workers.
        std::lock_guard<std::mutex> lock(g_previewSourceMutex);
        source = g_previewSource;
    }
    std::string text;
    const int result = source ? source(file, 1024, text) : preview->GeneratePreviewString(file, 1024, text);
    if (result != 0) {
        ShowTypeIcon();
        return;
    }
    // The text ends at its first zero byte.
    label->SetPendingText(QString::fromLocal8Bit(text.c_str()));
}

void KVFileThumbailThread::ShowTypeIcon()
{
    // The program's own picture can be loaded on this thread. The desktop's icon needs a pixmap,
    // so only the extension is passed on and Update() fetches the icon.
    const QString extension = QString::fromLocal8Bit(file->GetExtension().c_str()).toUpper();
    const QImage icon = KVPublicTypeImage(extension);
    if (!icon.isNull())
        label->SetPendingImage(icon);
    else
        label->SetPendingTypeIcon(extension);
}

KVFileWidget::KVFileWidget(QWidget* parent) : QWidget(parent)
{
    checkBox = new QCheckBox(this);
    nameLabel = new QLabel(this);
    nameLabel->setWordWrap(true);
    nameLabel->setAlignment(Qt::AlignLeft);
    // A name from a disk is never markup.
    nameLabel->setTextFormat(Qt::PlainText);
    thumbnailLabel = new KVFileThumbailLabel(this);
    thumbnailLabel->setFixedSize(150, 150);
    // Over the picture's lower right corner, whatever the picture turns out
    // to be (a text starts at the top left).
    verdictLabel = new QLabel(thumbnailLabel);
    verdictLabel->setTextFormat(Qt::PlainText);
    // The thumbnail label's style sheet also applies to its children, so its black border has to
    // be switched off here.
    verdictLabel->setStyleSheet(QStringLiteral("border: none; border-radius: 2px; padding: 1px 4px; color: white; "
                                               "background-color: %1;")
                                    .arg(KVVerdictText::Color().name()));
    verdictLabel->hide();

    auto* row = new QHBoxLayout;
    row->addWidget(checkBox);
    row->addStretch(1);
    row->addWidget(nameLabel);
    row->addStretch(1);
    auto* column = new QVBoxLayout;
    column->addWidget(thumbnailLabel, 1);
    column->addLayout(row, 0);
    column->setContentsMargins(0, 0, 0, 0);
    setLayout(column);

    // clicked() comes from the user only, so setChecked() elsewhere does not write back to the
    // file.
    connect(checkBox, SIGNAL(clicked(bool)), this, SLOT(SetFileChecked(bool)));
}

void KVFileWidget::SetFileDescriptor(KVFileDescriptor* descriptor)
{
    file = descriptor;
    // No file counts as whole, which hides the mark.
    const uint8_t verdict = file != nullptr ? file->GetVerdict() : uint8_t{VerdictWhole};
    verdictLabel->setText(KVVerdictText::Word(verdict));
    verdictLabel->setToolTip(KVVerdictText::Tip(verdict));
    // The position depends on the size of the new text, so the label is resized first. A mark of
    // 40 by 18 in the area of 150 by 150 lands at 107, 129, which leaves 3 pixels to the right and
    // below.
    verdictLabel->adjustSize();
    verdictLabel->move(thumbnailLabel->width() - verdictLabel->width() - 3,
                       thumbnailLabel->height() - verdictLabel->height() - 3);
    verdictLabel->setVisible(verdict != VerdictWhole);
}

void KVFileWidget::SetFileChecked(bool checked)
{
    if (file != nullptr)
        file->SetChecked(checked);
}

void KVFileWidget::SetChecked(bool checked)
{
    if (file != nullptr)
        file->SetChecked(checked);
    checkBox->setChecked(checked);
}

void KVFileWidget::SetThumbnailThread(KVFileThumbailThread* thread)
{
    if (thread != nullptr) {
        // Cuts every receiver of this signal, not just this tile: the tile that used the worker
        // before must not apply a result meant for this one.
        disconnect(thread, SIGNAL(finished()), nullptr, nullptr);
        connect(thread, SIGNAL(finished()), this, SLOT(UpdatePreviewWidget()));
    }
    thumbnailThread = thread;
}

void KVFileWidget::StartThumbnail()
{
    // The pointer is atomic and may change, so it is read once and the same worker is tested and
    // started.
    KVFileThumbailThread* thread = thumbnailThread;
    // A running worker is left alone, since it is reading the label and file set below.
    if (thread == nullptr || thread->isRunning() || file == nullptr)
        return;
    thread->SetLabel(thumbnailLabel);
    thread->SetFile(file);
    // Linux: an idle-class start would keep the worker starved for its
    // whole life; it lowers itself in run().
    thread->start(QThread::InheritPriority);
}

bool KVFileWidget::IsThumbnailRunning() const
{
    KVFileThumbailThread* thread = thumbnailThread;
    return thread != nullptr && thread->isRunning();
}

void KVFileWidget::WaitThumbnail()
{
    KVFileThumbailThread* thread = thumbnailThread;
    if (thread == nullptr)
        return;
    // Looks every 100 ms, so it can return that much after the worker ends. It does not apply the
    // result.
    while (thread->isRunning())
        QThread::msleep(100);
}

void KVFileWidget::Detach()
{
    // The wait comes before anything is let go, because the worker reads the descriptor until it
    // ends.
    WaitThumbnail();
    if (KVFileThumbailThread* thread = thumbnailThread)
        disconnect(thread, SIGNAL(finished()), this, SLOT(UpdatePreviewWidget()));
    thumbnailThread = nullptr;
    file = nullptr;
}

void KVFileWidget::UpdatePreviewWidget()
{
    // After Detach() a late finished() ends here.
    if (file == nullptr)
        return;
    const QString name = QString::fromLocal8Bit(file->GetName().c_str());
    const QString size = QString::fromLocal8Bit(file->GetSizeString().c_str());
    nameLabel->setText(name);
    checkBox->setChecked(file->IsChecked());
    // The tooltip is rich text: the disk's texts in it are escaped.
    QString tip = tr("<B><font color=\"#000000\" size=3>") + QObject::tr("文件名:") + QStringLiteral("\t") +
                  name.toHtmlEscaped() + QObject::tr("<br>文件大小:") + QStringLiteral("\t") + size.toHtmlEscaped() +
                  QObject::tr("</B>");
    // Why the file may not be what it was, below.
    if (!file->IsWhole())
        tip += QStringLiteral("<br>") + KVVerdictText::Tip(file->GetVerdict()).toHtmlEscaped().replace(
                                            QLatin1Char('\n'), QStringLiteral("<br>"));
    setToolTip(tip);
    // Called on the GUI thread after the worker has ended, so what Render() left is complete.
    thumbnailLabel->Update();
    // Set even when the worker left no result, so such a tile is not taken up again and again.
    updated = true;
}

// The child widgets draw themselves; the tile has nothing of its own to paint.
void KVFileWidget::paintEvent(QPaintEvent*) {}
