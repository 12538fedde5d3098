#include "kvrekindowizardface.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopWidget>
#include <QMessageBox>

#include "kvappstatus.h"
#include "kvcopyfilepage.h"
#include "kvnofilepage.h"
#include "kvpathpage.h"
#include "kvquitdialog.h"
#include "kvrecoverymodepage.h"
#include "kvrecoverypage.h"
#include "kvscanningpage.h"
#include "kvselectdevicepage.h"
#include "kvtitlebar.h"

KVRekindoWizardFace::KVRekindoWizardFace(QWidget* parent) : KVDialog(parent)
{
    auto* bar = new KVWizardTitleBar(nullptr);
    SetTitleBar(bar);
    connect(bar, &KVWizardTitleBar::signal_restoreNormalSizeAt, this, &KVRekindoWizardFace::RestoreNormalSizeAt);
    setMinimumSize(665, 497);
    SetMaximizable(false);
    currentPage = nullptr;

    modePage = new KVRecoveryModePage(this);
    SwitchToPage(modePage, true);

    devicePage = new KVSelectDevicePage(this);
    devicePage->hide();
    scanningPage = new KVScanningPage(this);
    scanningPage->hide();
    resultPage = new KVRecoveryPage(this);
    resultPage->hide();
    pathPage = new KVPathPage(this);
    pathPage->hide();
    copyPage = new KVCopyFilePage(this);
    copyPage->hide();
    noFilePage = new KVNoFilePage(this);
    noFilePage->hide();
}

KVRekindoWizardFace* KVRekindoWizardFace::Of(QWidget* page)
{
    return page ? qobject_cast<KVRekindoWizardFace*>(page->parentWidget()) : nullptr;
}

void KVRekindoWizardFace::SwitchToPage(KVWizardPage* page, bool init)
{
    KVWizardPage* previous = currentPage;
    currentPage = page;

    bool centre = false;
    // Leaving the result page for anything but the path page: its preview
    // and thumbnail work stops whatever the window's size, since the next
    // scan releases the results it reads. Left full-screen, the results go
    // too; showing the result page again (a copy that ends while it is on
    // screen) leaves it, and its results, alone.
    if (previous != nullptr && previous == static_cast<QWidget*>(resultPage) && page != previous) {
        const bool fullScreen = width() != minimumWidth() && height() != minimumHeight();
        if (page != static_cast<QWidget*>(pathPage)) {
            if (fullScreen)
                resultPage->SyncClearAllDataAndGUI();
            else
                resultPage->StopWork();
        }
        centre = fullScreen;
    }

    if (init && page->initializePage() < 0)
        return;

    SetCentralWidget(currentPage);
    if (currentPage == static_cast<QWidget*>(resultPage)) {
        SetMaximizable(true);
        showFullScreen();
    } else {
        resize(minimumSize());
        if (centre) {
            const QWidget* desktop = QApplication::desktop();
            move(desktop->width() / 2 - minimumWidth() / 2, desktop->height() / 2 - minimumHeight() / 2);
        }
        SetMaximizable(false);
    }
    repaint();
}

void KVRekindoWizardFace::RestoreNormalSizeAt(const QPoint& globalPressPos)
{
    const int x = this->x();
    const int y = this->y();
    const int w0 = width();
    resize(minimumSize());
    const int w1 = width();
    const double shift = w0 > 0 ? globalPressPos.x() * (1.0 - static_cast<double>(w1) / w0) : 0.0;
    move(static_cast<int>(x + shift), y);
    maximized = false;
}

void KVRekindoWizardFace::DropResults()
{
    resultPage->SyncClearAllDataAndGUI();
}

void KVRekindoWizardFace::done(int val)
{
    const QWidget* shown = currentPage;
    const int type = g_AppStatus.GetRecoveryType();

    if (shown == devicePage) {
        SwitchToPage(modePage, true);
    } else if (g_AppStatus.IsScanStarted() && !g_AppStatus.IsScanFinished()) {
        scanningPage->stopScanning();
    } else if (shown == static_cast<QWidget*>(resultPage) && type == KVAppStatus::RecbinRecovery) {
        DropResults();
        SwitchToPage(modePage, true);
    } else if (shown == static_cast<QWidget*>(resultPage) && type == KVAppStatus::DeepRecovery) {
        SwitchToPage(modePage, true);
    } else if (shown == static_cast<QWidget*>(resultPage)) {
        bool chosen = false;
        {
            KVQuitDialog offer(this);
            offer.exec();
            chosen = offer.IsDeepRecoveryChosen();
        }
        if (chosen) {
            // A deep scan of the disk or partition chosen before.
            g_AppStatus.SetRecoveryType(KVAppStatus::DeepRecovery);
            SwitchToPage(scanningPage, true);
        } else {
            DropResults();
            SwitchToPage(modePage, true);
        }
    } else if (type == KVAppStatus::RecbinRecovery && shown != modePage) {
        // Also while a copy runs: the copy works on its own list, and the
        // result page is emptied with the results so that it never shows
        // released files when the copy ends.
        DropResults();
        SwitchToPage(modePage, true);
    } else if (shown == pathPage) {
        SwitchToPage(resultPage, false);
    } else if (shown == noFilePage) {
        SwitchToPage(devicePage, true);
    } else if (g_AppStatus.IsRecoverStarted() && !g_AppStatus.IsRecoverFinished()) {
        if (!copyPage->ConfirmStop(tr("恢复尚未完成，确定要中断恢复？")))
            return;
        SwitchToPage(pathPage, true);
    } else if (shown == modePage) {
        QCoreApplication::exit(0);
    } else {
        QCoreApplication::exit(0);
        KVDialog::done(val);
    }
}

void KVRekindoWizardFace::closeEvent(QCloseEvent* event)
{
    KVDialog::closeEvent(event);
}
