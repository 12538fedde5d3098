/*
 * Flows a list of layout items into rows, with ArrangeItems doing the geometry in two modes.
 * heightForWidth runs it to learn the height a width needs, and setGeometry runs it again to place
 * the items, so both follow the same wrapping rule. A gap is resolved in steps: the constructor's
 * value, then the parent's default, then the style of the item's own widget. The layout owns its
 * items; ClearItems also disposes of their widgets.
 */
#include "kvflowlayout.h"

#include <QWidget>

#include "kvfilewidget.h"

KVFlowLayout::KVFlowLayout(int margin, int hSpacing, int vSpacing)
    : horizontalSpacing(hSpacing), verticalSpacing(vSpacing)
{
    setContentsMargins(margin, margin, margin, margin);
}

KVFlowLayout::~KVFlowLayout()
{
    // takeAt gives null once the list is empty, which ends the loop. Deleting an item leaves its
    // widget alive, as that belongs to its parent widget.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void KVFlowLayout::addItem(QLayoutItem* item)
{
    items.append(item);
}

int KVFlowLayout::count() const
{
    return items.size();
}

QLayoutItem* KVFlowLayout::itemAt(int index) const
{
    return index >= 0 && index < items.size() ? items.at(index) : nullptr;
}

QLayoutItem* KVFlowLayout::takeAt(int index)
{
    return index >= 0 && index < items.size() ? items.takeAt(index) : nullptr;
}

Qt::Orientations KVFlowLayout::expandingDirections() const
{
    return Qt::Orientations();
}

bool KVFlowLayout::hasHeightForWidth() const
{
    return true;
}

int KVFlowLayout::heightForWidth(int width) const
{
    // The height can be zero because ArrangeItems reads only the left, top and right edges of the
    // rectangle.
    return ArrangeItems(QRect(0, 0, width, 0), true);
}

void KVFlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    ArrangeItems(rect, false);
}

QSize KVFlowLayout::sizeHint() const
{
    return minimumSize();
}

// Fits the largest single item, not a row: tiles of 100x80 and 60x90 with margins of 5 give
// 110x100.
QSize KVFlowLayout::minimumSize() const
{
    QSize size;
    for (const QLayoutItem* item : items)
        size = size.expandedTo(item->minimumSize());
    const QMargins margins = contentsMargins();
    size += QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
    return size;
}

int KVFlowLayout::GetHorizontalSpacing() const
{
    return horizontalSpacing >= 0 ? horizontalSpacing : DefaultSpacing(QStyle::PM_LayoutHorizontalSpacing);
}

int KVFlowLayout::GetVerticalSpacing() const
{
    return verticalSpacing >= 0 ? verticalSpacing : DefaultSpacing(QStyle::PM_LayoutVerticalSpacing);
}

// Returns -1 when there is no parent, and ArrangeItems then asks the item's widget. A parent that
// is not a widget must be a layout, since the cast does not check it.
int KVFlowLayout::DefaultSpacing(QStyle::PixelMetric metric) const
{
    QObject* owner = parent();
    if (owner == nullptr)
        return -1;
    if (owner->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(owner);
        return widget->style()->pixelMetric(metric, nullptr, widget);
    }
    return static_cast<QLayout*>(owner)->spacing();
}

void KVFlowLayout::SetAllChecked(bool checked)
{
    for (QLayoutItem* item : items)
        if (auto* tile = qobject_cast<KVFileWidget*>(item->widget()))
            tile->SetChecked(checked);
}

void KVFlowLayout::ClearItems()
{
    // removeItem changes `items` through takeAt, so the loop walks a copy.
    const QList<QLayoutItem*> copy = items;
    for (QLayoutItem* item : copy) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        removeItem(item);
        delete item;
    }
    items.clear();
}

int KVFlowLayout::ArrangeItems(const QRect& rect, bool measureOnly) const
{
    const QMargins margins = contentsMargins();
    int x = rect.x() + margins.left();
    int y = rect.y() + margins.top();
    const int right = rect.right() - margins.right();
    int lineHeight = 0;

    for (QLayoutItem* item : items) {
        const QSize size = item->sizeHint();
        QWidget* widget = item->widget();
        int spaceX = GetHorizontalSpacing();
        if (spaceX == -1 && widget != nullptr)
            spaceX = widget->style()->layoutSpacing(QSizePolicy::PushButton, QSizePolicy::PushButton, Qt::Horizontal);
        int spaceY = GetVerticalSpacing();
        if (spaceY == -1 && widget != nullptr)
            spaceY = widget->style()->layoutSpacing(QSizePolicy::PushButton, QSizePolicy::PushButton, Qt::Vertical);

        // nextX includes the gap after the item, so the test below takes it off. With 100 wide
        // tiles, a gap of 6 and a rectangle 200 wide, the second tile would run from 106 to 206,
        // past the right edge at 199, and wraps.
        int nextX = x + size.width() + spaceX;
        // The first item of a row stays in it, however wide it is.
        if (nextX - spaceX > right && lineHeight > 0) {
            x = rect.x() + margins.left();
            y = y + lineHeight + spaceY;
            nextX = x + size.width() + spaceX;
            lineHeight = 0;
        }
        if (!measureOnly)
            item->setGeometry(QRect(QPoint(x, y), size));
        x = nextX;
        lineHeight = qMax(lineHeight, size.height());
    }
    return y + lineHeight - rect.y() + margins.bottom();
}
