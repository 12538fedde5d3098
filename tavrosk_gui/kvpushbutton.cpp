/*
 * Draws a button from a strip of four pictures side by side. Mouse and enable changes choose the
 * look through SetLook: 0 normal, 1 hover, 2 pressed, 3 disabled. paintEvent stretches the chosen
 * picture over the button without calling QPushButton's own painting, so nothing is drawn until a
 * strip is set.
 */
#include "kvpushbutton.h"

#include <QMouseEvent>
#include <QPainter>

KVPushButton::KVPushButton(QWidget* parent) : QPushButton(parent)
{
    // Return in a line edit would otherwise click whichever button became
    // the dialog's default.
    setAutoDefault(false);
}

void KVPushButton::SetStatePixmap(const QPixmap& pixmap)
{
    if (pixmap.isNull()) {
        normalImage = hoverImage = pressedImage = disabledImage = QPixmap();
        setMinimumSize(0, 0);
        update();
        return;
    }
    const int w = pixmap.width();
    const int h = pixmap.height();
    QPixmap* looks[] = {&normalImage, &hoverImage, &pressedImage, &disabledImage};
    // Multiplying before dividing spreads a remainder over the strip: a width of 203 gives starts
    // 0, 50, 101 and 152, each piece 50 wide.
    for (int i = 0; i < 4; ++i)
        *looks[i] = pixmap.copy(i * w / 4, 0, w / 4, h);
    setMinimumSize(w / 4, h);
    update();
}

void KVPushButton::SetButtonEnabled(bool enable)
{
    SetLook(enable ? 0 : 3);
    setEnabled(enable);
}

void KVPushButton::SetLook(int look)
{
    if (state != look) {
        state = look;
        update();
    }
}

void KVPushButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        SetLook(2);
    QPushButton::mousePressEvent(event);
}

void KVPushButton::mouseReleaseEvent(QMouseEvent* event)
{
    // The look changes before the base class handles the release, because that call emits
    // clicked(): a slot that disables the button sets look 3, which would otherwise be
    // overwritten.
    if (event->button() == Qt::LeftButton && (state == 2 || state == 3))
        SetLook(0);
    QPushButton::mouseReleaseEvent(event);
}

void KVPushButton::enterEvent(QEvent* event)
{
    savedCursor = cursor();
    setCursor(Qt::PointingHandCursor);
    SetLook(1);
    QPushButton::enterEvent(event);
}

void KVPushButton::leaveEvent(QEvent* event)
{
    setCursor(savedCursor);
    SetLook(0);
    QPushButton::leaveEvent(event);
}

void KVPushButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPixmap* looks[] = {&normalImage, &hoverImage, &pressedImage, &disabledImage};
    const QPixmap& image = *looks[(state >= 0 && state <= 3) ? state : 0];
    if (image.isNull())
        return;
    painter.drawPixmap(QRect(0, 0, width(), height()),
                       image.scaled(width(), height(), Qt::IgnoreAspectRatio, Qt::FastTransformation));
}
