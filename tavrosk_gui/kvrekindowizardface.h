// The wizard's one top-level window: seven pages, one at a time as the
// dialog's content, with the window's geometry following the page. Every
// page change goes through SwitchToPage; closing the window steps back
// through the wizard rather than ending the program on every page.
#pragma once

#include "kvcopyfilepage.h"
#include "kvdialog.h"
#include "kvnofilepage.h"
#include "kvpathpage.h"
#include "kvrecoverymodepage.h"
#include "kvrecoverypage.h"
#include "kvscanningpage.h"
#include "kvselectdevicepage.h"

class KVRekindoWizardFace : public KVDialog {
    Q_OBJECT
public:
    explicit KVRekindoWizardFace(QWidget* parent = nullptr);

    // Shows `page`. With `init` the page prepares itself first and may
    // refuse (a negative result), which leaves the screen as the page left it.
    void SwitchToPage(KVWizardPage* page, bool init);
    // The title bar's drag of the full-screen window: back to the minimum
    // size, keeping the press point's relative horizontal place.
    void RestoreNormalSizeAt(const QPoint& globalPressPos);

    // The window a page belongs to (its Qt parent), or none.
    static KVRekindoWizardFace* Of(QWidget* page);

    KVRecoveryModePage* ModePage() const { return modePage; }
    KVSelectDevicePage* DevicePage() const { return devicePage; }
    KVScanningPage* ScanningPage() const { return scanningPage; }
    KVRecoveryPage* ResultPage() const { return resultPage; }
    KVWizardPage* CurrentPage() const { return currentPage; }
    KVPathPage* PathPage() const { return pathPage; }
    KVCopyFilePage* CopyPage() const { return copyPage; }
    KVNoFilePage* NoFilePage() const { return noFilePage; }

public slots:
    // One navigation step back; ends the program only on the mode page (or
    // when nothing else applies).
    void done(int val) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Empties the results through the result page, which first stops the
    // work and the views that still refer to them.
    void DropResults();

    KVRecoveryModePage* modePage = nullptr;
    KVSelectDevicePage* devicePage = nullptr;
    KVScanningPage* scanningPage = nullptr;
    KVRecoveryPage* resultPage = nullptr;
    KVWizardPage* currentPage = nullptr;
    KVPathPage* pathPage = nullptr;
    KVCopyFilePage* copyPage = nullptr;
    KVNoFilePage* noFilePage = nullptr;
};
