/*
 * Lays out a strip with the version, a contact line and two buttons, and acts on their clicks. The
 * texts are read from the application state and the identity strings once, in the constructor, so
 * those must be set before a bar is built. Each resize runs the label fitting again. One button
 * opens a site page; the other looks up the companion program in a settings file, then starts it,
 * reports an incomplete entry, or opens the download dialog once the installer file can be
 * written.
 */
#include "kvbottombar.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QResizeEvent>
#include <QSettings>

#include <cstdio>

#include "kviphonedialog.h"
#include "kvappstatus.h"
#include "kvpushbutton.h"
#include "kvtitlebar.h"
#include "platform/files.h"

// A relative name, resolved against whatever directory is current when the companion button is
// clicked.
const char* const KVBottomBar::kInstallerFile = "brenvatoki_silent.exe";

namespace {

const char kCompanionKey[] = "zudurazezirivorodiv";
const char kInstallDirValue[] = "INSTDIR";

// The per-user registry hive "HKEY_CURRENT_USER\\Software" is an INI file in
// the user's config folder; registry keys are its groups.
const char kRegistryHive[] = "HKEY_CURRENT_USER";
// Given to QSettings as organization and application, the two names lead to
// HKEY_CURRENT_USER/Software.ini under the user's config folder.
const char kRegistryFile[] = "Software";

// Creates or empties the installer file; a symbolic link at the name is not
// followed, and an installer still running refuses (ETXTBSY).
bool CanWriteInstallerFile(const QString& path)
{
    FILE* f = plat::fopen_truncate_nofollow(QFile::encodeName(path).constData());
    if (f == nullptr)
        return false;
    // Only the open is tested; nothing is written, so success leaves an empty file at the name.
    std::fclose(f);
    return true;
}

}  // namespace

KVBottomBar::KVBottomBar(QWidget* parent) : QWidget(parent)
{
    const QString images = g_AppStatus.GetImagePath();

    versionLabel = new QLabel(QObject::tr("<B><font color=\"#ffffff\"> 版本:") + g_Version + tr("</B>"), this);
    versionLabel->setObjectName(QStringLiteral("versionLabel"));

    // The site table's contact lines are marked for the translator in context KVAppStatus.
    const QString contact =
        QCoreApplication::translate("KVAppStatus", g_AppStatus.GetContactInfo().toUtf8().constData());
    contactLabel = new QLabel(QObject::tr("<B><font color=\"#ffffff\">") + contact + tr("</B>"), this);
    contactLabel->setObjectName(QStringLiteral("contactLabel"));
    // QLabel opens links in the contact line itself, so no handler is connected for them.
    contactLabel->setOpenExternalLinks(true);

    contactButton = new KVPushButton(this);
    contactButton->setObjectName(QStringLiteral("contactButton"));
    contactButton->SetStatePixmap(QPixmap(images + QStringLiteral("qq.png")));
    connect(contactButton, &KVPushButton::clicked, this, &KVBottomBar::goQQ);
    contactButton->setToolTip(tr("我们为您提供的不只是技术，更是服务！") +
                              tr("<br><br>&bull;如果您有任何疑问，请点击 “在线客服”;<br>") +
                              tr("&bull;如果您已经购买本软件，但不知道如何使用，可以点击 “在线客服” 来求助工程师远程协助恢复。<br> "));

    companionButton = new KVPushButton(this);
    companionButton->setObjectName(QStringLiteral("companionButton"));
    companionButton->SetStatePixmap(QPixmap(images + QStringLiteral("iphone.png")));
    connect(companionButton, &KVPushButton::clicked, this, &KVBottomBar::goIphone);
    companionButton->setToolTip(
        tr("澜岳苹果复原巧匠软件是一款功能强大、有效地针对iPhone设备进行数据备份和恢复的软件。") +
        tr("<br><br>&bull;软件支持苹果手机数据恢复，苹果设备无需越狱就能够实现联系人、短信、图片以及微信聊天记录恢复。<br>"));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addSpacing(10);
    layout->addWidget(versionLabel);
    layout->addSpacing(20);
    layout->addWidget(contactLabel);
    layout->addStretch(4);
    auto* buttons = new QHBoxLayout;
    // Items run from the right here: the companion button, added first, sits at the right edge
    // behind a gap of 10, with the contact button to its left.
    buttons->setDirection(QBoxLayout::RightToLeft);
    buttons->addSpacing(10);
    buttons->addWidget(companionButton);
    buttons->addSpacing(2);
    buttons->addWidget(contactButton);
    buttons->addSpacing(2);
    layout->addLayout(buttons, 0);

    setAutoFillBackground(false);
    setMouseTracking(true);
}

void KVBottomBar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    FitLabels();
}

void KVBottomBar::FitLabels()
{
    // Starts from the bar's own font, not the labels' current one, so a bar that grows wider gets
    // its larger text back.
    QFont f = font();
    // Never below 60 % of the bar's own size: beyond that a text is unreadable anyway.
    const bool points = f.pointSizeF() > 0;
    // A font set in pixels reports a point size of -1; its pixel size is then the one stepped
    // down.
    const qreal full = points ? f.pointSizeF() : f.pixelSize();
    const auto apply = [&] {
        versionLabel->setFont(f);
        contactLabel->setFont(f);
        // Drops the cached size hints; without this the loop below would compare against the
        // minimum width of the previous font.
        layout()->invalidate();
    };
    apply();
    // With 9 points the floor is 5.4, so the steps run 8.5, 8.0 and so on, and stop at 5.5 even if
    // the labels are still too wide.
    for (qreal size = full; layout()->minimumSize().width() > width() && size - 0.5 >= 0.6 * full;) {
        size -= 0.5;
        // Pixel sizes are whole numbers: from 12, the steps 11.5 and 11.0 both give 11.
        if (points)
            f.setPointSizeF(size);
        else
            f.setPixelSize(static_cast<int>(size));
        apply();
    }
}

void KVBottomBar::goQQ()
{
    KVOpenSitePage(tr("%1/software/qq/"));
}

void KVBottomBar::goIphone()
{
    // Kept apart from installDir because a missing entry leads to the download, while an entry
    // without a folder only gets a message.
    bool found = false;
    QString installDir;
    {
        QSettings software(QSettings::IniFormat, QSettings::UserScope, QLatin1String(kRegistryHive),
                           QLatin1String(kRegistryFile));
        for (const QString& group : software.childGroups()) {
            if (group != QLatin1String(kCompanionKey))
                continue;
            found = true;
            software.beginGroup(group);
            for (const QString& key : software.childKeys()) {
                const QString value = software.value(key).toString();
                // An empty value counts as no folder at all.
                if (!value.isEmpty() && key == QLatin1String(kInstallDirValue))
                    installDir = value;
            }
            software.endGroup();
        }
    }

    if (found && !installDir.isEmpty()) {
        // The product expects to run from its own folder; the program stays there.
        QDir::setCurrent(installDir);
        // Detached, so the started program does not end with this one.
        QProcess::startDetached(QDir(installDir).filePath(QStringLiteral("Quenmora.exe")), QStringList());
        return;
    }
    if (found) {
        QMessageBox::information(nullptr, tr("提示"),
                                 tr("HKEY_CURRENT_USER\\Software\\zudurazezirivorodiv\\未找到INSTDIR!"),
                                 QMessageBox::Ok);
        return;
    }
    // Comes before the dialog because it also empties a file left from an earlier download.
    if (!CanWriteInstallerFile(QLatin1String(kInstallerFile))) {
        QMessageBox::information(nullptr, tr("提示"), tr("当前安装包正在使用，请稍后!"), QMessageBox::Ok);
        return;
    }
    auto* dialog = new KVIphoneDialog(this);
    dialog->exec();
    delete dialog;
}
