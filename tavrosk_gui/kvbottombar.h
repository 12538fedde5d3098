// The strip at the bottom of a dialog: the version, the support contact line,
// and buttons for the contact page and the companion phone-recovery product.
#pragma once

#include <QWidget>

class QLabel;
class KVPushButton;

class KVBottomBar : public QWidget {
    Q_OBJECT
public:
    // Where the companion product's installer is downloaded to, in the
    // working directory.
    static const char* const kInstallerFile;

    explicit KVBottomBar(QWidget* parent = nullptr);

public slots:
    void goQQ();
    // Starts the installed companion product, or offers its download.
    void goIphone();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The version and the contact line take the bar's font; on a bar too
    // narrow for both (a long contact line), they step down in size together
    // until they fit, so that neither is cut.
    void FitLabels();

    QLabel* versionLabel = nullptr;
    QLabel* contactLabel = nullptr;
    KVPushButton* contactButton = nullptr;
    KVPushButton* companionButton = nullptr;
};
