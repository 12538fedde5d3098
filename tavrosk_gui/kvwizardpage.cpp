#include "kvwizardpage.h"

#include <QPalette>

KVWizardPage::KVWizardPage(QWidget* parent) : QWidget(parent)
{
    // The dialog below follows mouse moves across its pages.
    setMouseTracking(true);
    QPalette p = palette();
    p.setBrush(QPalette::All, QPalette::Window, QBrush(QColor(255, 253, 255)));
    setPalette(p);
    setAutoFillBackground(true);
}

int KVWizardPage::initializePage()
{
    return 0;
}

void KVWizardPage::hide()
{
    QWidget::hide();
}
