// A layout that places its items left to right in rows, wrapping at the
// width it is given (the thumbnail grid's tiles).
#pragma once

#include <QLayout>
#include <QList>
#include <QStyle>

class KVFlowLayout : public QLayout {
public:
    // Negative spacings take the style's defaults.
    KVFlowLayout(int margin, int hSpacing, int vSpacing);
    ~KVFlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;

    int GetHorizontalSpacing() const;
    int GetVerticalSpacing() const;
    // Every item's widget is a tile (KVFileWidget).
    void SetAllChecked(bool checked);
    // Hides every widget, deletes it through the event loop and drops its item.
    void ClearItems();

private:
    // Places the items in `rect` (or only measures, with measureOnly); the
    // height they take.
    int ArrangeItems(const QRect& rect, bool measureOnly) const;
    int DefaultSpacing(QStyle::PixelMetric metric) const;

    QList<QLayoutItem*> items;
    int horizontalSpacing;
    int verticalSpacing;
};
