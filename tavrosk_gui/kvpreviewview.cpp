/*
 * Shows a finished preview in a small framed panel. ApplyResult takes the waiting result from the
 * view's fields under `lock` and passes it to the label, as a pixmap or as text. The label's
 * `pixmap` then decides what is painted: when it is null QLabel draws the text, otherwise the
 * picture is fitted and centred.
 */
#include "kvpreviewview.h"

#include <QMutexLocker>
#include <QPainter>
#include <QVBoxLayout>

#include "kvfiletypeicon.h"

KVPreviewWidget::KVPreviewWidget(QWidget* parent) : QLabel(parent)
{
    setStyleSheet("background-color: #FFFFFF");
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setMargin(10);
}

void KVPreviewWidget::SetPreviewPixmap(const QPixmap& picture)
{
    pixmap = picture;
    if (pixmap.isNull())
        clear();
    update();
}

void KVPreviewWidget::SetPreviewText(const QString& text, Qt::TextFormat format)
{
    if (!text.isEmpty()) {
        // The format goes first so that the new text is not laid out under the previous one's
        // format.
        setTextFormat(format);
        setText(text);
    }
    pixmap = QPixmap();
    update();
}

void KVPreviewWidget::paintEvent(QPaintEvent* event)
{
    if (pixmap.isNull()) {
        QLabel::paintEvent(event);
        return;
    }
    const int w = width();
    const int h = height();
    // Only ever scaled down; the stored copy keeps the last scale.
    const int maxWidth = static_cast<int>(0.94 * w);
    const int maxHeight = static_cast<int>(0.94 * h);
    // The height test sees the result of the width step. In a 310 by 170 area, a 1000 by 1000
    // picture becomes 291 by 291 and then 159 by 159. The tests for a positive maximum matter
    // because scaling to 0 gives a null pixmap, which would replace the stored picture.
    if (maxWidth > 0 && pixmap.width() > 0.94 * w)
        pixmap = pixmap.scaledToWidth(maxWidth, Qt::FastTransformation);
    if (maxHeight > 0 && pixmap.height() > 0.94 * h)
        pixmap = pixmap.scaledToHeight(maxHeight, Qt::FastTransformation);
    const double dx = (w - pixmap.width()) * 0.5;
    const double dy = (h - pixmap.height()) * 0.5;
    QPainter painter(this);
    painter.translate(dx, dy);
    painter.drawPixmap(0, 0, pixmap);
    painter.translate(-dx, -dy);
}

KVPreviewView::KVPreviewView(QWidget* parent) : QWidget(parent)
{
    setWindowFlags(Qt::FramelessWindowHint);
    setStyleSheet("border-style: outset;border-width: 2px;border-color: beige;");
    titleBar = new QLabel(this);
    titleBar->setStyleSheet("background-color: #70E1FF;");
    titleBar->setWordWrap(true);
    display = new KVPreviewWidget(this);
    titleBar->setFixedHeight(30);
    titleBar->setText(tr("<center>文件预览</center>"));
    auto* layout = new QVBoxLayout;
    layout->addWidget(titleBar);
    layout->setSpacing(0);
    layout->addWidget(display, 1);
    layout->setContentsMargins(0, 0, 0, 0);
    setLayout(layout);
    setFixedSize(300, 200);
}

void KVPreviewView::ApplyResult()
{
    QMutexLocker locker(&lock);
    // Both branches empty what they take, so a second call without a new result leaves the display
    // blank.
    if (previewText.isEmpty()) {
        QPixmap picture = QPixmap::fromImage(previewImage);
        if (picture.isNull() && previewIconType)
            picture = KVFileTypeIcon(*previewIconType).pixmap(TypeIconSize, TypeIconSize);
        display->SetPreviewPixmap(picture);
        previewImage = QImage();
        previewIconType.reset();
    } else {
        display->SetPreviewText(previewText, previewFormat);
        previewText.clear();
    }
}
