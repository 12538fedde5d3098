// The pictures compiled into the program: every name the windows load is in
// every folder that ships it, at its size, and missing where a skin has none;
// every picture button of the windows shows a picture in every skin.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <memory>
#include <vector>

#include "kvappstatus.h"
#include "kviphonedialog.h"
#include "kvpushbutton.h"
#include "kvquitdialog.h"
#include "kvrekindowizardface.h"
#include "qt_test_app.h"

namespace {

::testing::Environment* const g_qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtTestApplication("test_gui_skins"));

struct Skin {
    int language;  // 0 Chinese, 1 English
    int number;
    QString Folder() const { return QStringLiteral(":/images/%1/skin%2/").arg(language == 1 ? "english" : "chinese").arg(number); }
    bool IsSkin4() const { return number == 4; }
};

// Every skin the program offers, in both languages: "language" 1 alone keeps
// the default skin 4.
const std::vector<Skin> kSkins = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}};

// Which skins ship a picture.
enum class Where { Every, Chinese, Skin4, None };

bool Ships(Where where, const Skin& skin)
{
    switch (where) {
    case Where::Every:
        return true;
    case Where::Chinese:
        return skin.language != 1;
    case Where::Skin4:
        return skin.IsSkin4();
    case Where::None:
        return false;
    }
    return false;
}

struct Picture {
    QString name;
    Where where;
    // Sizes in skins 0 to 3 and in skin 4; an empty size is a button
    // picture of any size: four looks of equal width side by side.
    QSize size;
    QSize size4;
};

std::vector<Picture> SkinPictures()
{
    const QSize button;
    std::vector<Picture> pictures = {
        // Window chrome.
        {"background.png", Where::Every, {665, 497}, {665, 497}},
        {"log.png", Where::None, {}, {}},
        {"max.png", Where::Every, {96, 16}, {96, 16}},
        {"min.png", Where::Every, {92, 16}, {96, 16}},
        {"help.png", Where::Every, {132, 22}, {132, 22}},
        {"exit.png", Where::Every, {112, 16}, {96, 16}},
        {"logo.png", Where::Every, {82, 82}, {82, 82}},
        {"service.png", Where::Chinese, {212, 19}, {212, 19}},
        {"learn.png", Where::Every, {440, 40}, {440, 40}},
        {"rate.png", Where::Every, {440, 40}, {440, 40}},
        {"qq.png", Where::Every, {380, 29}, {384, 28}},
        {"iphone.png", Where::Skin4, {384, 28}, {384, 28}},
        // The mode buttons are 139 x 109: four looks of that size.
        {"delete.png", Where::Every, {556, 109}, {556, 109}},
        {"format.png", Where::Every, {556, 109}, {556, 109}},
        {"uphone.png", Where::Every, {556, 109}, {556, 109}},
        {"recybin.png", Where::Every, {556, 109}, {556, 109}},
        {"part.png", Where::Every, {556, 109}, {556, 109}},
        {"deep.png", Where::Every, {556, 109}, {556, 109}},
        // Page buttons.
        {"next.png", Where::Every, button, button},
        {"pre.png", Where::Every, button, button},
        {"finish.png", Where::Every, button, button},
        {"deeprec.png", Where::Every, button, button},
        {"stop.png", Where::Every, button, button},
        {"path.png", Where::Every, button, button},
        {"search.png", Where::Every, button, button},
        // The 417 x 283 dialogs: the deep-scan offer and the companion product's.
        {"drbutton.png", Where::Every, button, button},
        {"drbackground.png", Where::Every, {417, 283}, {417, 283}},
        {"dobackground.png", Where::Skin4, {417, 283}, {417, 283}},
        {"clbackground.png", Where::Skin4, {417, 283}, {417, 283}},
        // Placed at 100 x 23 and 40 x 40.
        {"dobutton.png", Where::Skin4, {400, 23}, {400, 23}},
    };
    for (const char* variant : {"_u", "_sd", "_phone", "_disk", "_photo"})
        for (const char* base : {"drbackground", "dobackground", "clbackground"})
            pictures.push_back({QStringLiteral("%1%2.png").arg(base, variant), Where::Skin4, {417, 283}, {417, 283}});
    for (int n = 1; n <= 5; ++n)
        pictures.push_back({QStringLiteral("clbutton%1.png").arg(n), Where::Skin4, {400, 23}, {400, 23}});
    for (int n = 1; n <= 7; ++n)
        pictures.push_back({QStringLiteral("download_%1.png").arg(n), Where::Skin4, {40, 40}, {40, 40}});
    return pictures;
}

TEST(SkinPictures, EveryNameIsShippedAtItsSizeWhereTheSkinHasIt)
{
    for (const Skin& skin : kSkins) {
        for (const Picture& picture : SkinPictures()) {
            const QString path = skin.Folder() + picture.name;
            const QImage image(path);
            if (!Ships(picture.where, skin)) {
                EXPECT_TRUE(image.isNull()) << path.toStdString() << " is not shipped";
                continue;
            }
            ASSERT_FALSE(image.isNull()) << path.toStdString();
            const QSize expected = skin.IsSkin4() ? picture.size4 : picture.size;
            if (expected.isValid()) {
                EXPECT_EQ(image.size(), expected) << path.toStdString();
            } else {
                EXPECT_GE(image.width(), 4 * 24) << path.toStdString();
                EXPECT_GE(image.height(), 16) << path.toStdString();
                EXPECT_EQ(image.width() % 4, 0) << path.toStdString() << ": four looks of equal width";
            }
        }
    }
}

// "title.png" holds one 72-pixel strip per entry of the skin's title list,
// so every "solution" that picks a title also finds its strip.
TEST(SkinPictures, TitlePictureHasAStripPerTitle)
{
    for (const Skin& skin : kSkins) {
        const int titles = KVAppStatus::ReadTitleList(skin.Folder() + "title.txt").size();
        EXPECT_EQ(titles, skin.IsSkin4() ? 73 : 65) << skin.Folder().toStdString();
        const QImage strips(skin.Folder() + "title.png");
        EXPECT_EQ(strips.size(), QSize(240, 72 * titles)) << skin.Folder().toStdString();
        // A title is drawn in its strip: the tenth one, which a "solution"
        // out of range falls back to, is not blank.
        const QImage tenth = strips.copy(0, 9 * 72, 240, 72);
        bool drawn = false;
        for (int y = 0; y < tenth.height() && !drawn; ++y)
            for (int x = 0; x < tenth.width() && !drawn; ++x)
                drawn = qAlpha(tenth.pixel(x, y)) > 128;
        EXPECT_TRUE(drawn) << skin.Folder().toStdString();
    }
}

// The picture buttons carry their labels in the skin's language.
TEST(SkinPictures, EnglishButtonsAreNotTheChineseOnes)
{
    for (int number = 0; number <= 4; ++number) {
        QStringList names = {"next.png", "pre.png", "finish.png", "delete.png", "deep.png", "qq.png", "learn.png",
                             "drbackground.png"};
        if (number == 4)
            names << "iphone.png" << "dobackground_sd.png" << "clbackground.png" << "dobutton.png" << "clbutton1.png"
                  << "drbackground_photo.png";
        for (const QString& name : names) {
            const QImage chinese(Skin{0, number}.Folder() + name);
            const QImage english(Skin{1, number}.Folder() + name);
            ASSERT_FALSE(chinese.isNull());
            ASSERT_FALSE(english.isNull());
            EXPECT_NE(chinese, english) << name.toStdString() << " in skin " << number;
        }
    }
}

TEST(SkinPictures, SharedFoldersHoldTheTypeIconsAndPlaceholders)
{
    const char* icons[] = {"3GP",  "AMV", "AVI", "BMP", "DOC", "DOCX", "FLA",  "GIF", "HTML", "JPEG",
                           "JPG",  "MOV", "MP2V", "MP3", "MP4", "MPEG", "PDF", "PNG",  "PPT", "PPTX",
                           "RAR",  "RM",  "RMVB", "RTF", "SWF", "TXT",  "WAV", "XLSX", "ZIP", "file",
                           "folder", "harddisk", "xls"};
    for (const char* icon : icons) {
        const QImage image(QStringLiteral(":/images/public/%1.png").arg(icon));
        EXPECT_FALSE(image.isNull()) << icon;
    }
    // Names are case-sensitive: an XLS file finds no icon of its own, and the
    // public folder has no placeholder.
    EXPECT_TRUE(QImage(":/images/public/XLS.png").isNull());
    EXPECT_TRUE(QImage(":/images/public/preview.png").isNull());
    for (const char* language : {"chinese", "english"})
        for (const char* name : {"nofile.png", "preview.png"})
            EXPECT_FALSE(QImage(QStringLiteral(":/images/%1/protected/%2").arg(language, name)).isNull())
                << language << "/" << name;
}

// What a button paints by itself, without any background.
bool PaintsSomething(KVPushButton* button)
{
    if (button->width() <= 0 || button->height() <= 0)
        return false;
    QImage canvas(button->size(), QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    button->render(&canvas, QPoint(), QRegion(), QWidget::RenderFlags());
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x)
            if (qAlpha(canvas.pixel(x, y)) != 0)
                return true;
    return false;
}

// Buttons whose skin has no picture for them.
bool HasNoPictureIn(const KVPushButton* button, const Skin& skin)
{
    const QString name = button->objectName();
    if (name == QLatin1String("serviceButton"))
        return skin.language == 1;
    if (name == QLatin1String("companionButton"))
        return !skin.IsSkin4();
    return false;
}

TEST(SkinPictures, EveryPictureButtonShowsAPictureInEverySkin)
{
    const int language = g_AppStatus.GetLanguage();
    const int skinNumber = g_AppStatus.GetSkin();
    for (const Skin& skin : kSkins) {
        g_AppStatus.SetLanguage(skin.language);
        g_AppStatus.SetSkin(skin.number);
        std::vector<std::unique_ptr<QWidget>> windows;
        windows.emplace_back(new KVRekindoWizardFace(nullptr));
        windows.emplace_back(new KVQuitDialog(nullptr));
        if (skin.IsSkin4())
            windows.emplace_back(new KVIphoneCompleteDialog(nullptr));
        int checked = 0;
        for (const auto& window : windows) {
            window->resize(window->minimumSize());
            for (KVPushButton* button : window->findChildren<KVPushButton*>()) {
                if (HasNoPictureIn(button, skin))
                    continue;
                ++checked;
                EXPECT_TRUE(PaintsSomething(button))
                    << skin.Folder().toStdString() << " " << window->metaObject()->className() << " "
                    << button->parentWidget()->metaObject()->className() << " "
                    << button->objectName().toStdString();
            }
        }
        // Six modes, the pages' own buttons, both title bars and the bottom bar.
        EXPECT_GE(checked, 30) << skin.Folder().toStdString();
    }
    g_AppStatus.SetLanguage(language);
    g_AppStatus.SetSkin(skinNumber);
}

}  // namespace
