// The small "文件预览" panel of the result page: a title strip over a display
// that shows either a picture or a text. A preview worker leaves its result
// in the panel; the GUI thread moves it into the display.
#pragma once

#include <QImage>
#include <QLabel>
#include <QMutex>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <optional>

class KVPreviewWidget : public QLabel {
    Q_OBJECT
public:
    explicit KVPreviewWidget(QWidget* parent = nullptr);

    // A null picture also drops the text, so an earlier file's text never
    // stands in for a missing picture.
    void SetPreviewPixmap(const QPixmap& picture);
    // An empty text keeps the one shown; either way the picture goes. Text
    // from a disk is plain unless its every piece was escaped (listings).
    void SetPreviewText(const QString& text, Qt::TextFormat format = Qt::PlainText);
    const QPixmap& PreviewPixmap() const { return pixmap; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap pixmap;
};

class KVPreviewView : public QWidget {
    Q_OBJECT
public:
    explicit KVPreviewView(QWidget* parent = nullptr);

    // The side of a desktop type icon shown in place of a preview.
    static constexpr int TypeIconSize = 128;

    // GUI thread: moves the waiting result into the display (a picture
    // becomes a pixmap here). Leaves `ready` as it is.
    void ApplyResult();
    KVPreviewWidget* Display() const { return display; }

    QLabel* titleBar;
    KVPreviewWidget* display;

    // Written by the preview worker, read by the GUI, both under `lock`.
    // A result is a text, or (with an empty text) a picture.
    bool ready = false;
    QString previewText;
    Qt::TextFormat previewFormat = Qt::PlainText;
    QMutex lock;
    // Decoded off the GUI thread; only the GUI thread makes a pixmap of it.
    QImage previewImage;
    // Set instead of a picture when the type has no icon of ours: the
    // extension whose desktop icon the GUI thread shows.
    std::optional<QString> previewIconType;
};
