// The program's one kind of button: drawn wholly from a skin picture that
// holds its four looks side by side (normal, hover, pressed, disabled).
#pragma once

#include <QCursor>
#include <QPixmap>
#include <QPushButton>

class KVPushButton : public QPushButton {
    Q_OBJECT
public:
    explicit KVPushButton(QWidget* parent = nullptr);

    // Cuts `pixmap` into its four looks; the minimum size becomes one look's.
    void SetStatePixmap(const QPixmap& pixmap);
    // Also switches the look: normal when enabling, disabled when disabling.
    void SetButtonEnabled(bool enable);

    // The look painted: 0 normal, 1 hover, 2 pressed, 3 disabled.
    int state = 0;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void SetLook(int look);

    QPixmap normalImage;
    QPixmap hoverImage;
    QPixmap pressedImage;
    QPixmap disabledImage;
    QCursor savedCursor;
};
