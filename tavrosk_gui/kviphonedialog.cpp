/*
 * Builds two small fixed-size dialogs, one around a running download and one around a closing
 * countdown. Creating KVIphoneDialog is enough to start the transfer, because the constructor of
 * its content widget calls initializePage. The downloader gets a factory for the completion
 * dialog, and its failure signal leads to a message and the closing of the download dialog. Both
 * content widgets reach their dialog through parentWidget(), so they have to be created with the
 * dialog as parent. Each has a timer that swaps numbered skin pictures.
 */
#include "kviphonedialog.h"

#include <QDebug>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QTimer>

#include "ihttpdownloads.h"
#include "kvappstatus.h"
#include "kvbottombar.h"
#include "kvpushbutton.h"

namespace {

QPixmap SkinPixmap(const QString& name)
{
    return QPixmap(g_AppStatus.GetImagePath() + name);
}

// Shared by both dialogs: fixed size, no maximise, no bottom bar, no title
// bar buttons; they close only through their own content.
void SetUpCompanionDialog(KVDialog* dialog, QWidget* content)
{
    dialog->setFixedSize(417, 283);
    dialog->SetCentralWidget(content);
    dialog->SetMaximizable(false);
}

}  // namespace

QUrl KVCompanionInstallerUrl()
{
    return QUrl(g_SiteUrl + QStringLiteral("/download/brenvatoki/silent/"), QUrl::TolerantMode);
}

// Only a path containing "skin4" gets a variant: there "dobackground" with solution 68 becomes
// "dobackground_sd.png". Other skins and other solutions use the plain "dobackground.png".
QString KVCompanionBackground(const QString& base)
{
    const QString folder = g_AppStatus.GetImagePath();
    QString variant;
    if (folder.contains(QLatin1String("skin4"))) {
        switch (g_AppStatus.GetSolution()) {
        case 67: variant = QStringLiteral("_u"); break;
        case 68: variant = QStringLiteral("_sd"); break;
        case 69: variant = QStringLiteral("_phone"); break;
        case 70: variant = QStringLiteral("_disk"); break;
        case 71: variant = QStringLiteral("_photo"); break;
        default: break;
        }
    }
    return folder + base + variant + QStringLiteral(".png");
}

// ------------------------------------------------------------------ dialogs

KVIphoneDialog::KVIphoneDialog(QWidget* parent) : KVDialog(parent)
{
    SetBackground(KVCompanionBackground(QStringLiteral("dobackground")));
    // The download begins inside this constructor call, before the dialog has its final layout.
    SetUpCompanionDialog(this, new KVCancelDownloadWidget(this));
    // Set before RebuildLayout so that the rebuild already sees the bottom bar switched off.
    showBottomBar = false;
    RebuildLayout();
    repaint();
    SetTitleBarButtons(0);
}

// QDialog would reject the dialog on Escape, so the key is swallowed here. The main Return key is
// a different code, Qt::Key_Return, and is still passed on.
void KVIphoneDialog::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Enter)
        return;
    QDialog::keyPressEvent(event);
}

KVIphoneCompleteDialog::KVIphoneCompleteDialog(QWidget* parent) : KVDialog(parent)
{
    SetBackground(KVCompanionBackground(QStringLiteral("clbackground")));
    SetUpCompanionDialog(this, new KVCloseWidget(this));
    showBottomBar = false;
    RebuildLayout();
    repaint();
    SetTitleBarButtons(0);
}

// ------------------------------------------------------ download content

KVCancelDownloadWidget::KVCancelDownloadWidget(QWidget* parent) : QWidget(parent)
{
    button = new KVPushButton(this);
    button->setObjectName(QStringLiteral("cancelButton"));
    button->SetStatePixmap(SkinPixmap(QStringLiteral("dobutton.png")));
    button->setGeometry(148, 80, 100, 23);
    connect(button, &KVPushButton::clicked, this, &KVCancelDownloadWidget::setDR);

    animationLabel = new QLabel(this);
    animationLabel->setObjectName(QStringLiteral("animationLabel"));
    animationLabel->setGeometry(22, 30, 40, 40);
    animationLabel->setPixmap(SkinPixmap(QStringLiteral("download_1.png")));

    progressBar = new QProgressBar(this);
    progressBar->setGeometry(70, 55, 250, 10);
    progressBar->setValue(0);
    progressBar->setStyleSheet(QStringLiteral(
        "QProgressBar{border: 1px solid white;border-radius: 1px;text-align: right;}"
        "QProgressBar::chunk{background-color: #88d3fe;width: 10px;}"));

    animationTimer = new QTimer(this);
    animationTimer->setInterval(500);
    connect(animationTimer, &QTimer::timeout, this, &KVCancelDownloadWidget::onTimerOut);
    animationTimer->start();

    initializePage();
}

int KVCancelDownloadWidget::initializePage()
{
    downloader = new iHttpDownloadS(this, progressBar);
    downloader->set_expected_sha256(g_AppStatus.GetCompanionSha256());
    // Connected before downloadFile, so that a failure signalled during that call is not lost.
    connect(downloader, &iHttpDownloadS::downloadFailed, this, &KVCancelDownloadWidget::DownloadFailed);
    // The downloader is handed a way to create the completion dialog, so it needs no knowledge of
    // that class.
    downloader->set_complete_dialog([](QWidget* owner) { return new KVIphoneCompleteDialog(owner); });
    downloader->set_start();
    downloader->set_ower_dialog(qobject_cast<QDialog*>(parentWidget()));
    // A false result is only logged here; the dialog is closed by DownloadFailed, which runs on
    // the signal.
    if (!downloader->downloadFile(KVCompanionInstallerUrl(), QLatin1String(KVBottomBar::kInstallerFile)))
        qDebug().noquote() << QStringLiteral("下载的过程当中遇到问题!");
    return 0;
}

void KVCancelDownloadWidget::DownloadFailed()
{
    // The message box runs its own event loop, in which the animation would otherwise keep ticking
    // until the user answers.
    animationTimer->stop();
    QMessageBox::information(parentWidget(), tr("提示"), tr("下载的过程当中遇到问题!"), QMessageBox::Ok);
    if (QWidget* dialog = parentWidget())
        dialog->close();
}

void KVCancelDownloadWidget::onTimerOut()
{
    // Pictures 1 to 6 repeat every three seconds at 500 ms each. The first tick shows picture 1
    // again, as the constructor has already set it.
    if (frame == 7)
        frame = 1;
    animationLabel->setPixmap(SkinPixmap(QString::asprintf("download_%d.png", frame)));
    ++frame;
}

void KVCancelDownloadWidget::setDR()
{
    animationTimer->stop();
    // Dropping the downloader drops the transfer; what arrived stays in the file.
    delete downloader;
    // Cleared so that a second click deletes a null pointer, which does nothing, and Downloader()
    // does not return a dangling one.
    downloader = nullptr;
    if (QWidget* dialog = parentWidget())
        dialog->close();
}

// ---------------------------------------------------- completion content

KVCloseWidget::KVCloseWidget(QWidget* parent) : QWidget(parent)
{
    button = new KVPushButton(this);
    button->setObjectName(QStringLiteral("closeButton"));
    button->SetStatePixmap(SkinPixmap(QStringLiteral("clbutton1.png")));
    button->setGeometry(148, 80, 100, 23);
    connect(button, &KVPushButton::clicked, this, &KVCloseWidget::setDR);

    countdownTimer = new QTimer(this);
    countdownTimer->setInterval(1000);
    connect(countdownTimer, &QTimer::timeout, this, &KVCloseWidget::onTimerOut);
    countdownTimer->start();
}

int KVCloseWidget::initializePage()
{
    setCursor(Qt::WaitCursor);
    return 0;
}

// Ticks 1 to 5 show pictures 1 to 5, and the sixth finds the count at 6 and closes, about six
// seconds after construction. The busy cursor is set once, on the first tick.
void KVCloseWidget::onTimerOut()
{
    if (countdown == 6) {
        countdownTimer->stop();
        setDR();
        return;
    }
    button->SetStatePixmap(SkinPixmap(QString::asprintf("clbutton%d.png", countdown)));
    button->repaint();
    ++countdown;
    if (!firstTickDone) {
        initializePage();
        firstTickDone = true;
    }
}

// Runs on a click as well as at the end of the countdown.
void KVCloseWidget::setDR()
{
    QWidget* dialog = parentWidget();
    if (dialog == nullptr)
        return;
    // Read before the dialog is closed, so that the owner is known whatever closing does to the
    // dialog.
    QWidget* owner = dialog->parentWidget();
    dialog->close();
    if (owner != nullptr)
        owner->close();
}
