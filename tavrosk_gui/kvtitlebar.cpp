/*
 * Implements two title bars that stand in for the system's and act on their parent window. Each
 * constructor creates the widgets, arranges them, styles the bar and then applies the default
 * button mask; the later steps use the widgets of the first. Clicks on the window buttons leave as
 * signals for the owner of the bar, while a drag with the left button moves the parent window
 * directly. The press handler stores the start point and cursor that the move and release handlers
 * rely on. The larger bar also opens pages of the site and can ask for the normal window size when
 * a drag begins.
 */
#include "kvtitlebar.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QUrl>
#include <QVBoxLayout>

#include "kvappstatus.h"
#include "kvpushbutton.h"

// arg() puts the site address in place of %1, so a translated pattern has to keep that marker.
void KVOpenSitePage(const QString& pattern)
{
    QDesktopServices::openUrl(QUrl(pattern.arg(g_SiteUrl), QUrl::TolerantMode));
}

namespace {

// The name is appended as it stands, so the image path must end with its separator. A picture that
// cannot be loaded gives a null pixmap, not an error, and the code that fills the labels checks
// for that.
QPixmap SkinPixmap(const char* name)
{
    return QPixmap(g_AppStatus.GetImagePath() + QLatin1String(name));
}

// The parent owns the button, and being its child also lets the findChildren loops below reach it
// and connect its click.
KVPushButton* MakeButton(QWidget* parent, const char* picture, const char* objectName)
{
    auto* button = new KVPushButton(parent);
    button->setObjectName(QLatin1String(objectName));
    button->SetStatePixmap(SkinPixmap(picture));
    return button;
}

}  // namespace

// ---------------------------------------------------------------- KVTitleBar

KVTitleBar::KVTitleBar(QWidget* parent) : KVTitleBarBase(parent)
{
    // These methods are virtual, but calls from a constructor reach this class's own versions, not
    // the overrides of a subclass.
    InitWidgets();
    InitLayout();
    InitStyle();
    SetButtons(defaultButtons);
    setMouseTracking(true);
}

void KVTitleBar::InitWidgets()
{
    logoLabel = new QLabel(this);
    logoLabel->setObjectName(QStringLiteral("logoLabel"));
    const QPixmap logo = SkinPixmap("log.png");
    if (!logo.isNull()) {
        // With the default bar height of 30 the logo becomes a square of 18 pixels.
        const int side = static_cast<int>(0.6 * GetBarHeight());
        logoLabel->setPixmap(logo.scaled(side, side, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    }
    titleLabel = new QLabel(titleText, this);
    titleLabel->setObjectName(QStringLiteral("titleLabel"));

    maxButton = MakeButton(this, "max.png", "maxButton");
    minButton = MakeButton(this, "min.png", "minButton");
    helpButton = MakeButton(this, "help.png", "helpButton");
    closeButton = MakeButton(this, "exit.png", "closeButton");

    // Has to come after all children are created, since it sees only those that exist. Tracking is
    // set per widget, so the labels and buttons need it as well to report moves while no mouse
    // button is held.
    for (QWidget* child : findChildren<QWidget*>()) {
        child->setMouseTracking(true);
        if (auto* button = qobject_cast<KVPushButton*>(child)) {
            connect(button, &KVPushButton::clicked, this, &KVTitleBar::slot_btnclick);
            button->setContentsMargins(0, buttonTopMargin, 0, 0);
        }
    }
}

void KVTitleBar::InitLayout()
{
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(logoLabel);
    layout->addSpacing(5);
    layout->addWidget(titleLabel);
    // The one stretch takes the spare width and so holds the buttons at the right edge.
    layout->addStretch(1);
    layout->addWidget(helpButton);
    layout->addWidget(minButton);
    layout->addWidget(maxButton);
    layout->addWidget(closeButton);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

void KVTitleBar::InitStyle()
{
    setAutoFillBackground(false);
    // The font size follows the bar height: 30 * 0.8 is written as 24px. The shortest number
    // format keeps rounding digits out of the style sheet.
    setStyleSheet(QStringLiteral("QLabel{font-size:%1px;background-color : rgba(255,255,255,0);"
                                 "font-weight:bold;color:white;}QToolButton{border:0px;}")
                      .arg(GetBarHeight() * 0.8, 0, 'g', QLocale::FloatingPointShortest));
}

// The default mask is 1 + 2 + 8 = 11, which leaves out bit 4 and so hides the help button. The
// layout gives no room to hidden buttons, and the others close up.
void KVTitleBar::SetButtons(int mask)
{
    maxButton->setVisible(mask & KVTitleButtonMax);
    minButton->setVisible(mask & KVTitleButtonMin);
    helpButton->setVisible(mask & KVTitleButtonHelp);
    closeButton->setVisible(mask & KVTitleButtonClose);
}

void KVTitleBar::SetTitle(const QString& title)
{
    titleLabel->setText(title);
}

void KVTitleBar::slot_btnclick()
{
    // sender() is null when the slot is called directly and not through a signal; no branch
    // matches then and nothing is emitted.
    QObject* button = sender();
    if (button == minButton)
        emit signal_min();
    else if (button == maxButton)
        emit signal_maxrestore();
    else if (button == closeButton)
        emit signal_close(0);
}

void KVTitleBar::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // With a border of 5 and a width of 400, presses at (3, 2) and (396, 2) are in the corners and
    // go to the parent without starting a drag. A border of 0 leaves no corner area.
    const int b = borderWidth;
    const QPoint p = event->pos();
    // A top corner of the window belongs to the dialog's resizing.
    if (p.y() < b && (p.x() < b || width() - p.x() < b)) {
        event->ignore();
        return;
    }
    // Global coordinates are needed because the bar moves along with the window, which would shift
    // local ones during the drag.
    pressPos = event->globalPos();
    pressed = true;
    savedCursor = cursor();
    setCursor(Qt::ArrowCursor);
}

void KVTitleBar::mouseMoveEvent(QMouseEvent* event)
{
    // Mouse tracking delivers moves without a held button too; those must not move the window.
    if (!pressed)
        return;
    currentPos = event->globalPos();
    if (QWidget* window = parentWidget())
        window->move(window->pos() + currentPos - pressPos);
    // Each event moves the window by the distance since the last one. A press at 500 and moves to
    // 510 and 515 shift it by 10 and then 5; without this line the second shift would be 15.
    pressPos = currentPos;
}

void KVTitleBar::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    pressed = false;
    setCursor(savedCursor);
}

void KVTitleBar::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The base class would treat a double click as another press. It is not called, so no new drag
    // begins here.
    if (event->button() == Qt::LeftButton)
        emit signal_maxrestore();
}

// ---------------------------------------------------------- KVWizardTitleBar

KVWizardTitleBar::KVWizardTitleBar(QWidget* parent) : KVTitleBarBase(parent)
{
    InitWidgets();
    InitLayout();
    InitStyle();
    SetButtons(defaultButtons);
    setMouseTracking(true);
}

void KVWizardTitleBar::InitWidgets()
{
    logoLabel = new QLabel(this);
    logoLabel->setObjectName(QStringLiteral("logoLabel"));
    const QPixmap logo = SkinPixmap("logo.png");
    if (!logo.isNull()) {
        const QPixmap scaled = logo.scaled(82, 82, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        logoLabel->setPixmap(scaled);
        logoLabel->setFixedSize(scaled.size());
    }

    titleLabel = new QLabel(this);
    titleLabel->setObjectName(QStringLiteral("titleLabel"));
    const QPixmap titles = SkinPixmap("title.png");
    if (!titles.isNull()) {
        // The picture holds titles stacked in strips 72 pixels high; a solution value of 2 selects
        // the rows from 144 to 215. When the strip lies outside the picture the label stays empty
        // but keeps its size, so the layout does not shift.
        const QRect strip(0, g_AppStatus.GetSolution() * 72, 240, 72);
        if (titles.rect().intersects(strip))
            titleLabel->setPixmap(titles.copy(strip));
        titleLabel->setFixedSize(240, 72);
    }

    // Window buttons take a quarter of their picture in both directions.
    auto windowButton = [this](const char* picture, const char* objectName) {
        // A picture of 64 by 40 gives a button of 16 by 10. InitLayout later fixes the height to
        // 16, so the width is what remains of this size.
        KVPushButton* button = MakeButton(this, picture, objectName);
        const QSize size = SkinPixmap(picture).size();
        button->setFixedSize(qRound(size.width() * 0.25), qRound(size.height() * 0.25));
        return button;
    };
    maxButton = windowButton("max.png", "maxButton");
    minButton = windowButton("min.png", "minButton");
    closeButton = windowButton("exit.png", "closeButton");

    serviceButton = MakeButton(this, "service.png", "serviceButton");
    helpButton = MakeButton(this, "learn.png", "helpButton");
    rateButton = MakeButton(this, "rate.png", "rateButton");

    helpButton->setToolTip(tr("查看软件使用帮助（视频教程） <br> <br> ") +
                           tr("&bull; 软件使用向导式界面，即使您不是电脑高手，也可轻松使用! <br> ") +
                           tr("&bull; 我们为您准备了详细的视频教程，让您更能轻松上手! <br> "));
    rateButton->setToolTip(tr("点击查看最新用户评价 <br> <br> ") + tr("&bull; 用户的满意，是我们毕生追求 <br> "));

    // All six buttons are connected here, but slot_btnclick acts only on the three window buttons.
    // The other three get their own slots below.
    for (KVPushButton* button : findChildren<KVPushButton*>()) {
        connect(button, &KVPushButton::clicked, this, &KVWizardTitleBar::slot_btnclick);
        button->setContentsMargins(0, buttonTopMargin, 0, 0);
    }
    connect(helpButton, &KVPushButton::clicked, this, &KVWizardTitleBar::goLearn);
    connect(rateButton, &KVPushButton::clicked, this, &KVWizardTitleBar::goRate);
    connect(serviceButton, &KVPushButton::clicked, this, &KVWizardTitleBar::goPro);
}

void KVWizardTitleBar::InitLayout()
{
    auto* logoRow = new QHBoxLayout;
    logoRow->addSpacing(20);
    logoRow->addWidget(logoLabel);
    logoRow->addSpacing(10);
    logoRow->addWidget(titleLabel);

    auto* leftColumn = new QVBoxLayout;
    leftColumn->addStretch(1);
    leftColumn->addLayout(logoRow);
    leftColumn->addSpacing(4);

    auto* windowButtons = new QHBoxLayout;
    windowButtons->addStretch(1);
    for (KVPushButton* button : {minButton, maxButton, closeButton}) {
        button->setFixedHeight(16);
        windowButtons->addWidget(button);
    }
    windowButtons->setContentsMargins(0, 0, 0, 0);
    windowButtons->setSpacing(0);

    auto* serviceRow = new QHBoxLayout;
    serviceRow->addStretch(1);
    serviceButton->setFixedHeight(19);
    serviceRow->addWidget(serviceButton);
    serviceRow->setContentsMargins(0, 0, 0, 0);
    serviceRow->setSpacing(0);

    auto* pageButtons = new QHBoxLayout;
    pageButtons->addStretch(1);
    for (KVPushButton* button : {helpButton, rateButton}) {
        button->setFixedSize(113, 42);
        pageButtons->addWidget(button);
    }

    // From top to bottom: window buttons, service button, page buttons. Their heights and the
    // bottom gap take 16 + 19 + 42 + 5 = 82 of the 115 pixels, and the two stretches share what is
    // left after spacing.
    auto* rightColumn = new QVBoxLayout;
    rightColumn->setContentsMargins(0, 0, 0, 0);
    rightColumn->addLayout(windowButtons);
    rightColumn->addStretch(1);
    rightColumn->addLayout(serviceRow);
    rightColumn->addStretch(1);
    rightColumn->addLayout(pageButtons);
    rightColumn->addSpacing(5);

    // Only this layout is created on the widget; the nested ones are adopted through addLayout.
    auto* bar = new QHBoxLayout(this);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->addSpacing(10);
    bar->addLayout(leftColumn);
    bar->addStretch(1);
    bar->addLayout(rightColumn);
    bar->addSpacing(12);
}

void KVWizardTitleBar::InitStyle()
{
    setAutoFillBackground(false);
}

void KVWizardTitleBar::SetButtons(int mask)
{
    maxButton->setVisible(mask & KVTitleButtonMax);
    minButton->setVisible(mask & KVTitleButtonMin);
    closeButton->setVisible(mask & KVTitleButtonClose);
}

void KVWizardTitleBar::slot_btnclick()
{
    QObject* button = sender();
    if (button == minButton)
        emit signal_min();
    else if (button == maxButton)
        emit signal_maxrestore();
    else if (button == closeButton)
        emit signal_close(0);
}

void KVWizardTitleBar::goPro()
{
    KVOpenSitePage(tr("%1/software/service"));
}

void KVWizardTitleBar::goLearn()
{
    KVOpenSitePage(tr("%1/software/help/"));
}

void KVWizardTitleBar::goRate()
{
    KVOpenSitePage(tr("%1/software/praise/"));
}

void KVWizardTitleBar::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    pressPos = event->globalPos();
    pressed = true;
    // Armed by each press, so the size check in mouseMoveEvent runs once per drag.
    restorePending = true;
    savedCursor = cursor();
    setCursor(Qt::ArrowCursor);
}

void KVWizardTitleBar::mouseMoveEvent(QMouseEvent* event)
{
    if (!pressed)
        return;
    QWidget* window = parentWidget();
    if (restorePending) {
        // A drag of the enlarged window first brings it back to its normal
        // size under the cursor; the move starts with the next event.
        restorePending = false;
        // Being larger in one direction is enough: a window of 800 by 700 with a minimum of 800 by
        // 600 is restored.
        if (window != nullptr &&
            (window->width() > window->minimumWidth() || window->height() > window->minimumHeight()))
            emit signal_restoreNormalSizeAt(pressPos);
        // pressPos still holds the press point, so the next event also covers the distance of this
        // one.
        return;
    }
    currentPos = event->globalPos();
    if (window != nullptr)
        window->move(window->pos() + currentPos - pressPos);
    pressPos = currentPos;
}

void KVWizardTitleBar::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // restorePending may still be set after a click without a move; the next press sets it anyway.
    pressed = false;
    setCursor(savedCursor);
}

void KVWizardTitleBar::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        emit signal_maxrestore();
}
