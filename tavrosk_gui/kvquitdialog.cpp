/*
 * Builds the dialog that offers a deep scan and records the answer. Its content widget holds the
 * button; a click runs setDR, which sets deepRecoveryChosen in the parent dialog and closes it.
 * The flag starts false and is set nowhere else here, so closing the dialog any other way reads as
 * a refusal.
 */
#include "kvquitdialog.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "kvappstatus.h"
#include "kvpushbutton.h"

QString KVQuitDialog::BackgroundPath()
{
    const QString folder = g_AppStatus.GetImagePath();
    // The variants exist only in the skin that has them.
    if (!folder.contains(QStringLiteral("skin4")))
        return folder + QStringLiteral("drbackground.png");
    // Solution 69 in a folder whose path contains "skin4" gives that folder plus
    // drbackground_phone.png; a number outside 67 to 71 gives the plain picture.
    switch (g_AppStatus.GetSolution()) {
    case 67:
        return folder + QStringLiteral("drbackground_u.png");
    case 68:
        return folder + QStringLiteral("drbackground_sd.png");
    case 69:
        return folder + QStringLiteral("drbackground_phone.png");
    case 70:
        return folder + QStringLiteral("drbackground_disk.png");
    case 71:
        return folder + QStringLiteral("drbackground_photo.png");
    default:
        return folder + QStringLiteral("drbackground.png");
    }
}

KVQuitDialog::KVQuitDialog(QWidget* parent) : KVDialog(parent)
{
    SetBackground(BackgroundPath());
    setFixedSize(417, 283);
    SetCentralWidget(new KVQuitWidget(this));
    SetMaximizable(false);
    showBottomBar = false;
    RebuildLayout();
    repaint();
    deepRecoveryChosen = false;
    SetTitleBarButtons(8);
}

KVQuitWidget::KVQuitWidget(QWidget* parent) : QWidget(parent)
{
    deepButton = new KVPushButton(this);
    deepButton->SetStatePixmap(QPixmap(g_AppStatus.GetImagePath() + QStringLiteral("drbutton.png")));
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(deepButton);
    row->addSpacing(15);
    auto* column = new QVBoxLayout(this);
    column->addSpacing(13);
    column->addLayout(row);
    column->addStretch(1);
    connect(deepButton, SIGNAL(clicked()), this, SLOT(setDR()));
}

void KVQuitWidget::setDR()
{
    // The cast looks at the direct parent alone: under any other parent the click would do
    // nothing.
    auto* dialog = qobject_cast<KVQuitDialog*>(parentWidget());
    if (dialog == nullptr)
        return;
    dialog->deepRecoveryChosen = true;
    dialog->close();
}
