// Draws every picture the windows load: the skins (five colour sets, each in
// Chinese and in English; skin 4 adds the companion dialogs), the language
// folders' protected pictures and the public file-type icons. Run by the
// build; the pictures go
// into the build tree with a resource list that rcc compiles into the program.
//
//   kvskingen OUT_DIR RESOURCE_DIR REGULAR_FONT BOLD_FONT
//
// RESOURCE_DIR is tavrosk_gui/resources: the skins' title lists are read from
// there, so "title.png" always has one strip per title. The fonts are files
// of a Debian package, so every build draws the same pixels.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// ------------------------------------------------------------------ fonts

QString g_regularFamily;
// Both family names stay empty until main has loaded the fonts, and Font() reads them, so no text
// may be drawn before that.
QString g_boldFamily;

// The Simplified Chinese face of a CJK collection: its Latin letters are the
// same design, so one family serves both languages.
QString LoadFamily(const QString& path)
{
    // The id is -1 when the file cannot be loaded. A file that loads but has no family ending in "
    // SC" also gives an empty name, and main stops on either rather than draw with a substitute
    // face.
    const int id = QFontDatabase::addApplicationFont(path);
    if (id < 0)
        return {};
    for (const QString& family : QFontDatabase::applicationFontFamilies(id))
        if (family.endsWith(QLatin1String(" SC")))
            return family;
    return {};
}

// Sizes are in pixels, not points, so the text keeps its size whatever logical resolution the
// platform reports.
QFont Font(int pixels, bool bold)
{
    QFont font(bold ? g_boldFamily : g_regularFamily);
    font.setPixelSize(pixels);
    font.setBold(bold);
    // The same pixels whatever the machine's font configuration says.
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

// The largest font up to `pixels` (not below `smallest`) whose text fits `width`.
QFont FittingFont(const QString& text, int pixels, int smallest, bool bold, int width)
{
    // The smallest size is returned without being measured, so a long text can still be wider than
    // the given width. With pixels 14 and smallest 9 the loop measures sizes 14 down to 10, and 9
    // is the fallback.
    for (int size = pixels; size > smallest; --size) {
        const QFont font = Font(size, bold);
        if (QFontMetrics(font).horizontalAdvance(text) <= width)
            return font;
    }
    return Font(smallest, bold);
}

// ---------------------------------------------------------------- colours

// A skin's colours. Skins differ only here: the drawings are the same.
struct Palette {
    QColor header;  // title bar and frame; white text on it
    QColor strip;   // the bottom bar under the white version line
    QColor accent;  // suggested buttons and the mode icons; white text on it
};

// The index is the skin number used in the folder names. MakeSkin indexes without a check, so a
// sixth skin needs a sixth row here as well as a longer loop in main.
const Palette kPalettes[5] = {
    {QColor("#1a5fb4"), QColor("#133f77"), QColor("#1c62c4")},  // blue
    {QColor("#1d6b47"), QColor("#114630"), QColor("#1f7a4f")},  // green
    {QColor("#a83f00"), QColor("#6e2a02"), QColor("#b34700")},  // amber
    {QColor("#4f3a78"), QColor("#33244f"), QColor("#5b4390")},  // violet
    {QColor("#a51d2d"), QColor("#6b1420"), QColor("#b0202f")},  // red
};

const QColor kInk("#241f31");        // text on light ground
// The same colour that KVWizardPage gives its window background (255, 253, 255). Change both
// together, or the dialogs and the pages no longer match.
const QColor kPage("#fffdff");       // the wizard pages' ground
const QColor kBorder("#c0bfbc");     // frames of light controls
const QColor kNeutral("#f2f1f0");    // ground of light controls
const QColor kMuted("#5e5c64");      // secondary text on light ground
const QColor kDisabledFill("#deddda");
const QColor kDisabledInk("#8b8a8f");

// Blends linearly per channel: t = 0 gives a, t = 1 gives b. White mixed with the blue accent at
// 0.07 takes red from 255 to about 239. The alpha of both colours is ignored and the result is
// opaque, so translucent colours go through WithAlpha instead.
QColor Mix(const QColor& a, const QColor& b, double t)
{
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t);
}

QColor WithAlpha(QColor c, int alpha)
{
    c.setAlpha(alpha);
    return c;
}

// ------------------------------------------------------------- the output

struct Output {
    QDir root;
    QStringList files;  // relative to root, for the resource list
    // Cleared by a failed write or an unreadable title list and not set again, so one failure
    // anywhere makes main end with an error.
    bool ok = true;

    void Save(const QString& relative, const QImage& image)
    {
        const QString path = root.filePath(relative);
        // QImage::save does not create folders, so the picture's folder is made first; for an
        // existing folder this does nothing.
        QDir().mkpath(QFileInfo(path).path());
        if (!image.save(path, "PNG")) {
            std::fprintf(stderr, "kvskingen: cannot write %s\n", qPrintable(path));
            ok = false;
        }
        // The name is listed even when the write failed. That list is not used, because main
        // writes no resource list once ok is false.
        files << relative;
    }
};

QImage Canvas(int w, int h, const QColor& fill = Qt::transparent)
{
    // A new QImage has uninitialised pixels, so the fill is needed even where the canvas is to be
    // transparent.
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(fill);
    return image;
}

void Prepare(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
}

// A button picture: the four looks (normal, hover, pressed, disabled) of
// `w` x `h` side by side.
using LookPainter = std::function<void(QPainter&, const QRectF&, int look)>;

// Look n fills the cell that starts at x = n * w: in a button 96 pixels wide the pressed look, 2,
// covers x 192 to 287. The callback gets its cell in the coordinates of the whole picture, so it
// must place everything relative to the given rectangle and not to zero.
QImage Looks(int w, int h, const LookPainter& draw)
{
    QImage image = Canvas(4 * w, h);
    QPainter p(&image);
    Prepare(p);
    for (int look = 0; look < 4; ++look) {
        p.save();
        // The clip keeps soft edges and overlong labels out of the neighbouring look. It sits
        // between save and restore, which also discard whatever pen, brush or font the callback
        // leaves behind.
        p.setClipRect(look * w, 0, w, h);
        draw(p, QRectF(look * w, 0, w, h), look);
        p.restore();
    }
    return image;
}

// ------------------------------------------------------------------ glyphs
// Line drawings in a 48-unit box, stroked in one colour; painted into any
// square by scaling.

using Glyph = std::function<void(QPainter&)>;

// Moves the origin to the box and scales it so that 48 units fill it. The pen is scaled as well:
// width 4.5 in a 15-pixel box comes out at 4.5 * 15 / 48, about 1.4 pixels, which is why small
// buttons ask for a wider pen than the mode cards. Glyphs start with this pen and an empty brush,
// and read the pen's colour when they need a filled part.
void DrawGlyph(QPainter& p, const QRectF& box, const QColor& colour, const Glyph& glyph, double width = 3.0)
{
    p.save();
    p.translate(box.topLeft());
    p.scale(box.width() / 48.0, box.height() / 48.0);
    QPen pen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    glyph(p);
    p.restore();
}

// The angle is measured on the screen, where y grows downwards: 0 points right and 90 points down.
// The two rear corners lie `size` behind the tip and 0.6 * size to either side. With angle 0 and
// size 10 they are at tip + (-10, 6) and tip + (-10, -6).
void Arrowhead(QPainter& p, QPointF tip, double angleDegrees, double size)
{
    const double a = angleDegrees * M_PI / 180.0;
    const QPointF back(-std::cos(a) * size, -std::sin(a) * size);
    const QPointF side(-std::sin(a) * size * 0.6, std::cos(a) * size * 0.6);
    QPolygonF head;
    head << tip << tip + back + side << tip + back - side;
    p.save();
    p.setBrush(p.pen().color());
    p.setPen(Qt::NoPen);
    p.drawPolygon(head);
    p.restore();
}

// An arc from `start` turning `span` degrees (Qt's angles: counter-clockwise
// positive) with an arrowhead where it ends.
void ArcArrow(QPainter& p, QPointF centre, double radius, double start, double span, double head)
{
    // drawArc takes its angles in sixteenths of a degree, hence the factor 16.
    p.drawArc(QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius), int(start * 16),
              int(span * 16));
    // The sine is subtracted for y because Qt's arc angles turn counter-clockwise while y grows
    // downwards. The direction is the tangent at the arc's end, reversed for a clockwise span. For
    // centre (35, 35), radius 8, start 60 and span 250 the end is at 310 degrees, near (40.1,
    // 41.1), and the direction is about (0.77, -0.64), up and to the right, an arrow angle of -40.
    const double end = (start + span) * M_PI / 180.0;
    const QPointF at(centre.x() + radius * std::cos(end), centre.y() - radius * std::sin(end));
    const double sign = span >= 0 ? 1.0 : -1.0;
    const QPointF direction(-std::sin(end) * sign, -std::cos(end) * sign);
    const double angle = std::atan2(direction.y(), direction.x()) * 180.0 / M_PI;
    // The tip is pushed 0.6 of the head's length past the arc's end, so the head covers the end of
    // the stroke. For a head of 7 the tip is 4.2 units ahead and its base 2.8 behind.
    Arrowhead(p, at + direction * head * 0.6, angle, head);
}

// A sheet of paper with a folded corner.
QPainterPath Sheet(QRectF r, double fold)
{
    // Only the outline with its cut corner; the crease is not part of the path, so callers draw it
    // themselves with the same fold size.
    QPainterPath path;
    path.moveTo(r.left(), r.top());
    path.lineTo(r.right() - fold, r.top());
    path.lineTo(r.right(), r.top() + fold);
    path.lineTo(r.right(), r.bottom());
    path.lineTo(r.left(), r.bottom());
    path.closeSubpath();
    return path;
}

const Glyph kDeletedFile = [](QPainter& p) {
    p.drawPath(Sheet(QRectF(8, 5, 26, 34), 8));
    // The crease must match the sheet above it: the right edge is 8 + 26 = 34 and the fold is 8,
    // so the lines meet at (26, 13).
    p.drawLine(QPointF(26, 5), QPointF(26, 13));
    p.drawLine(QPointF(26, 13), QPointF(34, 13));
    p.drawLine(QPointF(14, 20), QPointF(26, 20));
    p.drawLine(QPointF(14, 26), QPointF(22, 26));
    // A circular arrow: the file comes back.
    ArcArrow(p, QPointF(35, 35), 8, 60, 250, 7);
};

const Glyph kFormattedDrive = [](QPainter& p) {
    p.drawRoundedRect(QRectF(5, 12, 38, 24), 4, 4);
    p.drawLine(QPointF(5, 27), QPointF(43, 27));
    p.save();
    // Only the dot is to be filled. The restore brings back the empty brush that DrawGlyph set, so
    // shapes drawn later stay outlines; the other glyphs do the same for their dots.
    p.setBrush(p.pen().color());
    p.drawEllipse(QPointF(36, 31.5), 1.5, 1.5);
    p.restore();
    // Wiped clean: an eraser's sweep over the drive's face.
    p.drawLine(QPointF(12, 20), QPointF(22, 20));
    // A copy of the current pen, so the three small strokes above the drive keep its colour and
    // round caps at 0.7 of the width.
    QPen light = p.pen();
    light.setWidthF(light.widthF() * 0.7);
    p.save();
    p.setPen(light);
    p.drawLine(QPointF(30, 4), QPointF(30, 8));
    p.drawLine(QPointF(36, 6), QPointF(33.5, 9));
    p.drawLine(QPointF(24, 6), QPointF(26.5, 9));
    p.restore();
};

const Glyph kRemovable = [](QPainter& p) {
    // A memory stick and a card.
    p.drawRoundedRect(QRectF(6, 16, 20, 28), 3, 3);
    // The plug stands directly on the stick's body: it ends at y 16, where the body begins.
    p.drawRect(QRectF(10, 8, 12, 8));
    p.drawLine(QPointF(14, 11), QPointF(14, 13));
    p.drawLine(QPointF(18, 11), QPointF(18, 13));
    QPainterPath card;
    card.moveTo(30, 10);
    card.lineTo(38, 10);
    card.lineTo(43, 15);
    card.lineTo(43, 38);
    card.lineTo(30, 38);
    card.closeSubpath();
    p.drawPath(card);
    p.drawLine(QPointF(34, 14), QPointF(34, 19));
    p.drawLine(QPointF(38, 16), QPointF(38, 19));
};

const Glyph kRecycleBin = [](QPainter& p) {
    p.drawLine(QPointF(7, 11), QPointF(41, 11));
    p.drawLine(QPointF(19, 11), QPointF(20, 6));
    p.drawLine(QPointF(20, 6), QPointF(28, 6));
    p.drawLine(QPointF(28, 6), QPointF(29, 11));
    // The path is left open at the top, where the lid line drawn before already closes the bin.
    QPainterPath bin;
    bin.moveTo(11, 11);
    bin.lineTo(13, 43);
    bin.lineTo(35, 43);
    bin.lineTo(37, 11);
    p.drawPath(bin);
    ArcArrow(p, QPointF(24, 27), 7, 60, 250, 6.5);
};

const Glyph kPartition = [](QPainter& p) {
    // A disk cut in slices, one slice gone.
    p.drawPie(QRectF(6, 8, 32, 32), 90 * 16, 270 * 16);
    // The solid pie runs from 90 degrees through 270, leaving out the quarter from 0 to 90. The
    // dashed pie is that quarter, with its box moved 5 right and 4 up so that it looks pulled out.
    // Dash lengths count in pen widths, so the pattern scales with the glyph.
    QPen dashed = p.pen();
    dashed.setDashPattern({1.5, 2.0});
    p.save();
    p.setPen(dashed);
    p.drawPie(QRectF(11, 4, 32, 32), 0, 90 * 16);
    p.restore();
    p.drawLine(QPointF(22, 24), QPointF(9.5, 35));
};

const Glyph kDeepScan = [](QPainter& p) {
    p.drawEllipse(QRectF(5, 5, 27, 27));
    p.drawLine(QPointF(28, 28), QPointF(42, 42));
    // The outer part of the handle is drawn again at 1.8 times the width, so it stays thin where
    // it meets the lens.
    QPen thick = p.pen();
    thick.setWidthF(thick.widthF() * 1.8);
    p.save();
    p.setPen(thick);
    p.drawLine(QPointF(32, 32), QPointF(41, 41));
    p.restore();
    // Sectors under the lens.
    for (int i = 0; i < 3; ++i)
        p.drawLine(QPointF(11, 13 + 5.5 * i), QPointF(26 - (i == 1 ? 5 : 0), 13 + 5.5 * i));
};

const Glyph kBook = [](QPainter& p) {
    p.drawEllipse(QRectF(5, 5, 38, 38));
    QPainterPath q;
    q.moveTo(18, 18);
    // The hook of a question mark: the first curve makes the top arch and the second bends back to
    // the middle, x 24, right above the dot.
    q.cubicTo(18, 10, 31, 10, 31, 18);
    q.cubicTo(31, 23, 24, 23, 24, 29);
    p.drawPath(q);
    p.save();
    p.setBrush(p.pen().color());
    p.drawEllipse(QPointF(24, 35.5), 1.8, 1.8);
    p.restore();
};

const Glyph kStar = [](QPainter& p) {
    // Ten corners 36 degrees apart, starting straight up, alternate between radius 20 and 8.5.
    // Corner 0 lands at (24, 5) and corner 5, an inner one, at (24, 33.5). The centre is at y 25,
    // not 24, because a five-pointed star reaches less far down than up.
    QPolygonF star;
    for (int i = 0; i < 10; ++i) {
        const double r = (i % 2 == 0) ? 20 : 8.5;
        const double a = (-90 + 36 * i) * M_PI / 180.0;
        star << QPointF(24 + r * std::cos(a), 25 + r * std::sin(a));
    }
    p.drawPolygon(star);
};

const Glyph kChat = [](QPainter& p) {
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(5, 8, 38, 26), 8, 8);
    p.drawPath(bubble);
    p.drawLine(QPointF(14, 34), QPointF(11, 42));
    p.drawLine(QPointF(11, 42), QPointF(22, 34));
    // The dots come out at x 15, 24 and 33, evenly about the middle of the bubble.
    for (int i = 0; i < 3; ++i) {
        p.save();
        p.setBrush(p.pen().color());
        p.drawEllipse(QPointF(15 + 9 * i, 21), 1.5, 1.5);
        p.restore();
    }
};

const Glyph kPhone = [](QPainter& p) {
    p.drawRoundedRect(QRectF(13, 4, 22, 40), 5, 5);
    p.drawLine(QPointF(21, 9), QPointF(27, 9));
    p.save();
    p.setBrush(p.pen().color());
    p.drawEllipse(QPointF(24, 38), 1.6, 1.6);
    p.restore();
};

const Glyph kFolderOpen = [](QPainter& p) {
    QPainterPath f;
    f.moveTo(5, 40);
    f.lineTo(5, 10);
    f.lineTo(18, 10);
    f.lineTo(22, 15);
    f.lineTo(40, 15);
    f.lineTo(40, 21);
    // The back stays open at the right and the bottom; the front flap drawn next closes the shape
    // there.
    p.drawPath(f);
    QPainterPath front;
    front.moveTo(5, 40);
    front.lineTo(12, 22);
    front.lineTo(45, 22);
    front.lineTo(38, 40);
    front.closeSubpath();
    p.drawPath(front);
};

const Glyph kMagnifier = [](QPainter& p) {
    p.drawEllipse(QRectF(7, 7, 24, 24));
    p.drawLine(QPointF(28, 28), QPointF(41, 41));
};

const Glyph kArrowRight = [](QPainter& p) {
    p.drawLine(QPointF(8, 24), QPointF(38, 24));
    p.drawLine(QPointF(28, 14), QPointF(38, 24));
    p.drawLine(QPointF(28, 34), QPointF(38, 24));
};

const Glyph kArrowLeft = [](QPainter& p) {
    p.drawLine(QPointF(10, 24), QPointF(40, 24));
    p.drawLine(QPointF(20, 14), QPointF(10, 24));
    p.drawLine(QPointF(20, 34), QPointF(10, 24));
};

const Glyph kCheck = [](QPainter& p) {
    p.drawLine(QPointF(8, 25), QPointF(19, 36));
    p.drawLine(QPointF(19, 36), QPointF(40, 13));
};

const Glyph kStopSquare = [](QPainter& p) {
    p.save();
    // Filled with the pen's colour, so the square follows the ink of the look, including the grey
    // of a disabled button.
    p.setBrush(p.pen().color());
    p.drawRoundedRect(QRectF(12, 12, 24, 24), 3, 3);
    p.restore();
};

// ------------------------------------------------------------- buttons

enum class Tone {
    Suggested,    // filled with the accent: the step forward
    Neutral,      // light with a frame: going back, browsing
    Destructive,  // filled red: stopping
};

// A flat push button with an optional glyph before its label (after it when
// the button leads forward).
QImage PushButton(int w, int h, const Palette& pal, Tone tone, const QString& label, const Glyph* glyph = nullptr,
                  int textPixels = 14, bool glyphAfter = false)
{
    const QColor destructive("#c01c28");
    // The lambda captures by reference, which holds because Looks runs it for all four looks
    // before it returns.
    return Looks(w, h, [&](QPainter& p, const QRectF& r, int look) {
        QColor fill;
        QColor ink;
        QColor frame = Qt::transparent;
        // The disabled look is tested before the tone, so a disabled button is the same grey
        // whether it would suggest, go back or stop.
        if (look == 3) {
            fill = kDisabledFill;
            ink = kDisabledInk;
        } else if (tone == Tone::Neutral) {
            fill = look == 0 ? kNeutral : look == 1 ? QColor("#f8f7f6") : QColor("#dedddb");
            frame = look == 1 ? pal.accent : kBorder;
            ink = kInk;
        } else {
            // Filled tones leave the frame transparent, which turns the pen off further down. Only
            // the fill changes between looks: 12 percent towards white on hover and 18 percent
            // towards black when pressed.
            const QColor base = tone == Tone::Suggested ? pal.accent : destructive;
            fill = look == 0 ? base : look == 1 ? Mix(base, Qt::white, 0.12) : Mix(base, Qt::black, 0.18);
            ink = Qt::white;
        }
        // Together with the half pixel taken off below, the edge lies 1.5 pixels inside the cell.
        // A frame 1 pixel wide then covers exactly the second pixel row and is not smeared over
        // two.
        const QRectF body = r.adjusted(1, 1, -1, -1);
        p.setPen(frame.alpha() ? QPen(frame, 1.0) : Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(body.adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);

        // The label may use the width less a square as high as the button, when there is a glyph,
        // and a margin of 10. For 96 x 30 with a glyph that is 96 - 30 - 10 = 56 pixels; the font
        // shrinks to fit, but not below 9.
        const QFont font = FittingFont(label, textPixels, 9, true, int(r.width()) - (glyph ? h : 0) - 10);
        const int glyphSize = glyph ? int(h * 0.5) : 0;
        const int gap = glyph ? 5 : 0;
        const int textWidth = QFontMetrics(font).horizontalAdvance(label);
        // Glyph, gap and text are centred as one group. In a 96 x 30 button with a 40-pixel label
        // the left margin is (96 - (15 + 5 + 40)) / 2 = 18. With glyphAfter the text starts at 18
        // and the glyph at 18 + 40 + 5 = 63.
        const double left = r.left() + (r.width() - (glyphSize + gap + textWidth)) / 2.0;
        const double glyphLeft = glyphAfter ? left + textWidth + gap : left;
        const double textLeft = glyphAfter ? left : left + glyphSize + gap;
        if (glyph)
            DrawGlyph(p, QRectF(glyphLeft, r.top() + (h - glyphSize) / 2.0, glyphSize, glyphSize), ink, *glyph, 4.5);
        p.setPen(ink);
        p.setFont(font);
        // The 2 extra pixels leave room for ink that reaches past the measured advance width.
        p.drawText(QRectF(textLeft, r.top(), textWidth + 2, h), Qt::AlignLeft | Qt::AlignVCenter, label);
    });
}

// A button that sits on the dark header or bottom strip: white glyph and
// label, a light wash under the pointer.
QImage HeaderButton(int w, int h, const QString& label, const Glyph* glyph, int textPixels, bool framed)
{
    return Looks(w, h, [&](QPainter& p, const QRectF& r, int look) {
        // White at these alpha values, indexed by look: none for normal and disabled, more for
        // pressed than for hover. Elsewhere the picture stays transparent, so the bar it lies on
        // shows through.
        const int washes[] = {0, 40, 72, 0};
        const QColor ink = look == 3 ? QColor(255, 255, 255, 110) : QColor(Qt::white);
        const QRectF body = r.adjusted(1, 1, -1, -1);
        p.setPen(framed ? QPen(WithAlpha(Qt::white, look == 3 ? 90 : 170), 1.0) : Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, washes[look]));
        p.drawRoundedRect(body.adjusted(0.5, 0.5, -0.5, -0.5), h / 4.0, h / 4.0);

        const int glyphSize = glyph ? int(h * 0.55) : 0;
        const int gap = glyph ? 5 : 0;
        // Here the glyph's real size is subtracted, not the button's height. The narrowest use, 53
        // x 19 without a glyph, leaves 53 - 8 = 45 pixels for its label.
        const QFont font = FittingFont(label, textPixels, 8, true, int(r.width()) - glyphSize - gap - 8);
        const int textWidth = QFontMetrics(font).horizontalAdvance(label);
        const double left = r.left() + (r.width() - (glyphSize + gap + textWidth)) / 2.0;
        if (glyph)
            DrawGlyph(p, QRectF(left, r.top() + (h - glyphSize) / 2.0, glyphSize, glyphSize), ink, *glyph, 4.0);
        p.setPen(ink);
        p.setFont(font);
        p.drawText(QRectF(left + glyphSize + gap, r.top(), textWidth + 2, h), Qt::AlignLeft | Qt::AlignVCenter,
                   label);
    });
}

// The minimise, maximise, close and help buttons of the title bars.
enum class WindowGlyph { Minimise, Maximise, Close, Help };

QImage WindowButton(int w, int h, WindowGlyph kind)
{
    return Looks(w, h, [&](QPainter& p, const QRectF& r, int look) {
        const QColor closeRed("#e01b24");
        // Only hover and pressed get a ground; normal and disabled stay transparent and show the
        // title bar. Close uses red instead of a white wash, and darker(125) divides its
        // brightness by 1.25 for the pressed look.
        if (look == 1 || look == 2) {
            QColor wash = kind == WindowGlyph::Close ? closeRed : QColor(255, 255, 255, look == 1 ? 50 : 90);
            if (kind == WindowGlyph::Close && look == 2)
                wash = closeRed.darker(125);
            p.setPen(Qt::NoPen);
            p.setBrush(wash);
            p.drawRoundedRect(r.adjusted(1, 0, -1, 0), 3, 3);
        }
        const QColor ink = look == 3 ? QColor(255, 255, 255, 110) : QColor(Qt::white);
        // The symbol is sized by the cell's shorter side, so it keeps its proportions in cells of
        // different widths: 24 x 16 and 28 x 16 both give a box of 8.8 pixels.
        const double side = qMin(r.width(), r.height()) * 0.55;
        const QPointF c = r.center();
        const QRectF box(c.x() - side / 2, c.y() - side / 2, side, side);
        p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        switch (kind) {
        case WindowGlyph::Minimise:
            // The bar sits a tenth of the box below the middle.
            p.drawLine(QPointF(box.left(), box.center().y() + side * 0.1),
                       QPointF(box.right(), box.center().y() + side * 0.1));
            break;
        case WindowGlyph::Maximise:
            p.drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
            break;
        case WindowGlyph::Close:
            p.drawLine(box.topLeft(), box.bottomRight());
            p.drawLine(box.topRight(), box.bottomLeft());
            break;
        case WindowGlyph::Help:
            // The circle ignores the symbol box and takes 0.72 of the height, because it must hold
            // the question mark: in a 33 x 22 cell it is about 15.8 pixels across and the letter's
            // font is 11 pixels.
            p.drawEllipse(QRectF(c.x() - r.height() * 0.36, c.y() - r.height() * 0.36, r.height() * 0.72,
                                 r.height() * 0.72));
            p.setFont(Font(int(r.height() * 0.5), true));
            p.drawText(r, Qt::AlignCenter, QStringLiteral("?"));
            break;
        }
    });
}

// A mode button of the first page: a card with the mode's drawing and name.
QImage ModeCard(const Palette& pal, const Glyph& glyph, const QString& label)
{
    const int w = 139;
    const int h = 109;
    // The defaults set inside are those of the normal look; look 0 matches none of the branches
    // and keeps them.
    return Looks(w, h, [&](QPainter& p, const QRectF& r, int look) {
        QColor fill = Qt::white;
        QColor frame = QColor("#d8d6d3");
        QColor ink = pal.accent;
        QColor text = kInk;
        if (look == 1) {
            fill = Mix(Qt::white, pal.accent, 0.07);
            frame = pal.accent;
        } else if (look == 2) {
            fill = Mix(Qt::white, pal.accent, 0.16);
            frame = pal.accent.darker(120);
        } else if (look == 3) {
            fill = kNeutral;
            ink = kDisabledInk;
            text = kDisabledInk;
        }
        // The inset leaves room for the widest frame: the 2-pixel pen of hover and pressed reaches
        // 1 pixel outside this rectangle and still ends half a pixel inside the cell.
        const QRectF card = r.adjusted(1.5, 1.5, -1.5, -1.5);
        p.setPen(QPen(frame, look == 1 || look == 2 ? 2.0 : 1.0));
        p.setBrush(fill);
        p.drawRoundedRect(card, 9, 9);
        // At 48 x 48 one glyph unit is one pixel. The drawing takes y 14 to 62, and the label's
        // box starts at 68.
        DrawGlyph(p, QRectF(r.center().x() - 24, r.top() + 14, 48, 48), ink, glyph, 3.0);
        p.setPen(text);
        p.setFont(FittingFont(label, 14, 9, true, w - 14));
        p.drawText(QRectF(r.left() + 4, r.top() + 68, w - 8, 30), Qt::AlignCenter, label);
    });
}

// ------------------------------------------------------------- pictures

// The main window's ground: the title bar's band, the frame beside the page
// and, at the bottom, the darker strip under the white version line.
QImage Background(const Palette& pal)
{
    const int w = 665;
    const int h = 497;
    QImage image = Canvas(w, h, pal.header);
    QPainter p(&image);
    Prepare(p);
    // The strip starts at row 497 - 38 = 459. The translucent black line on its first row sets it
    // off from the header colour above.
    p.fillRect(QRect(0, h - 38, w, 38), pal.strip);
    p.fillRect(QRect(0, h - 38, w, 1), WithAlpha(Qt::black, 60));
    return image;
}

// The program's mark: a white tile with a platter and the arrow that brings
// a file back.
QImage Logo(const Palette& pal)
{
    QImage image = Canvas(82, 82);
    QPainter p(&image);
    Prepare(p);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(3, 3, 76, 76), 18, 18);
    p.setBrush(pal.accent);
    // Platter and hub share the centre (41, 41) with the arrow: 14 + 54 / 2 and 35 + 12 / 2 both
    // give 41. Moving one means moving all three.
    p.drawEllipse(QRectF(14, 14, 54, 54));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(35, 35, 12, 12));
    // The arrow starts at 200 degrees, on the left, and turns 250 clockwise to end at -50, at the
    // lower right. Its 5-pixel stroke around radius 18 covers 15.5 to 20.5, between the hub at 6
    // and the platter's rim at 27.
    p.setPen(QPen(Qt::white, 5, Qt::SolidLine, Qt::FlatCap));
    p.setBrush(Qt::NoBrush);
    ArcArrow(p, QPointF(41, 41), 18, 200, -250, 11);
    return image;
}

// One 240 x 72 strip per entry of the skin's title list, white on the bar.
QImage Titles(const QStringList& titles)
{
    const int w = 240;
    const int h = 72;
    // At least one strip is made, because a QImage of height 0 is a null image that can be neither
    // painted nor saved.
    QImage image = Canvas(w, h * std::max<int>(1, titles.size()));
    QPainter p(&image);
    Prepare(p);
    p.setPen(Qt::white);
    for (int i = 0; i < titles.size(); ++i) {
        const QString& title = titles[i];
        // An empty entry leaves its strip transparent but keeps its place, so strip i starts at y
        // = i * 72 whatever the other lines hold. The third title, for example, is at 144.
        if (title.isEmpty())
            continue;
        p.setFont(FittingFont(title, 26, 12, true, w - 8));
        p.drawText(QRectF(2, i * h, w - 4, h), Qt::AlignLeft | Qt::AlignVCenter, title);
    }
    return image;
}

// A small dialog's ground: a frame in the skin's colour, the title in its
// 30-pixel bar, light below; `body` draws the dialog's own wording.
QImage DialogBackground(const Palette& pal, const QString& title,
                        const std::function<void(QPainter&)>& body)
{
    const int w = 417;
    const int h = 283;
    QImage image = Canvas(w, h, pal.header);
    QPainter p(&image);
    Prepare(p);
    // The light ground leaves the 30-pixel bar above it and 2 pixels of header colour on the other
    // sides: it ends at y 30 + 251 = 281 of 283.
    p.fillRect(QRect(2, 30, w - 4, h - 32), kPage);
    p.setPen(Qt::white);
    p.setFont(Font(14, true));
    // The title's box ends at x 12 + 357 = 369, which keeps the last 48 pixels of the bar free.
    // The font is not fitted here, so a longer product name or title has to stay within 357 pixels
    // at size 14.
    p.drawText(QRectF(12, 0, w - 60, 30), Qt::AlignLeft | Qt::AlignVCenter, title);
    // The body is drawn last and in the coordinates of the whole picture, so its y values include
    // the title bar.
    body(p);
    return image;
}

// Unlike the button labels, the text keeps its size and wraps at words. The box must be high
// enough for the longer of the two languages, since lines that do not fit are not shrunk.
void Paragraph(QPainter& p, const QRectF& box, const QString& text, int pixels, bool bold, const QColor& colour)
{
    p.setPen(colour);
    p.setFont(Font(pixels, bold));
    p.drawText(box, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text);
}

// The download animation: a ring with a turning arc around an arrow.
QImage DownloadFrame(const Palette& pal, int frame)
{
    QImage image = Canvas(40, 40);
    QPainter p(&image);
    Prepare(p);
    p.setPen(QPen(Mix(pal.accent, Qt::white, 0.75), 4));
    p.drawEllipse(QRectF(4, 4, 32, 32));
    p.setPen(QPen(pal.accent, 4, Qt::SolidLine, Qt::RoundCap));
    // Frames count from 1. The arc starts at 90 degrees, the top, and moves 60 clockwise per
    // frame: frame 2 starts at 30, frame 4 at -90. Six steps make a full turn, so frame 7 stands
    // where frame 1 does. The negative span draws 100 degrees clockwise.
    p.drawArc(QRectF(4, 4, 32, 32), (90 - 60 * (frame - 1)) * 16, -100 * 16);
    p.setPen(QPen(pal.accent, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(20, 12), QPointF(20, 26));
    p.drawLine(QPointF(14, 21), QPointF(20, 27));
    p.drawLine(QPointF(26, 21), QPointF(20, 27));
    return image;
}

// ----------------------------------------------------- file-type icons

struct TypeIcon {
    const char* file;  // the picture's name, case as looked up
    const char* label;
    const char* colour;
    enum Mark { Lines, Picture, Play, Note, Zip, Slides, Table } mark;
};

// Resource paths are case-sensitive, so the lower-case "xls" is not interchangeable with its label
// "XLS". The colours go by kind: video is red, pictures violet, sound teal, archives brown.
const TypeIcon kTypeIcons[] = {
    {"3GP", "3GP", "#a51d2d", TypeIcon::Play},     {"AMV", "AMV", "#a51d2d", TypeIcon::Play},
    {"AVI", "AVI", "#a51d2d", TypeIcon::Play},     {"BMP", "BMP", "#813d9c", TypeIcon::Picture},
    {"DOC", "DOC", "#1c62c4", TypeIcon::Lines},    {"DOCX", "DOCX", "#1c62c4", TypeIcon::Lines},
    {"FLA", "FLA", "#a51d2d", TypeIcon::Play},     {"GIF", "GIF", "#813d9c", TypeIcon::Picture},
    {"HTML", "HTML", "#c64600", TypeIcon::Lines},  {"JPEG", "JPEG", "#813d9c", TypeIcon::Picture},
    {"JPG", "JPG", "#813d9c", TypeIcon::Picture},  {"MOV", "MOV", "#a51d2d", TypeIcon::Play},
    {"MP2V", "MP2V", "#a51d2d", TypeIcon::Play},   {"MP3", "MP3", "#1b6f78", TypeIcon::Note},
    {"MP4", "MP4", "#a51d2d", TypeIcon::Play},     {"MPEG", "MPEG", "#a51d2d", TypeIcon::Play},
    {"PDF", "PDF", "#c01c28", TypeIcon::Lines},    {"PNG", "PNG", "#813d9c", TypeIcon::Picture},
    {"PPT", "PPT", "#b34700", TypeIcon::Slides},   {"PPTX", "PPTX", "#b34700", TypeIcon::Slides},
    {"RAR", "RAR", "#865e3c", TypeIcon::Zip},      {"RM", "RM", "#a51d2d", TypeIcon::Play},
    {"RMVB", "RMVB", "#a51d2d", TypeIcon::Play},   {"RTF", "RTF", "#1c62c4", TypeIcon::Lines},
    {"SWF", "SWF", "#a51d2d", TypeIcon::Play},     {"TXT", "TXT", "#5e5c64", TypeIcon::Lines},
    {"WAV", "WAV", "#1b6f78", TypeIcon::Note},     {"XLSX", "XLSX", "#1d6b47", TypeIcon::Table},
    {"ZIP", "ZIP", "#865e3c", TypeIcon::Zip},      {"xls", "XLS", "#1d6b47", TypeIcon::Table},
};

// The icon drawings below use fixed coordinates for a 128-pixel side, so changing this number
// alone would resize the canvas but not the drawing.
const int kIconSize = 128;

// A page with its type's mark and, on a band in the type's colour, its
// extension. Without a label: the plain page of an unknown type.
QImage TypeIconPicture(const QString& label, const QColor& colour, TypeIcon::Mark mark)
{
    QImage image = Canvas(kIconSize, kIconSize);
    QPainter p(&image);
    Prepare(p);
    // The page spans x 22 to 106 and y 8 to 120, leaving a margin of 22 at either side of the
    // canvas.
    const QRectF page(22, 8, 84, 112);
    const double fold = 24;
    p.setPen(QPen(QColor("#9a9996"), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::white);
    p.drawPath(Sheet(page, fold));
    p.setBrush(QColor("#deddda"));
    // The turned-down flap fills the corner that Sheet cuts off: with right edge 106 and fold 24
    // its points are (82, 8), (82, 32) and (106, 32).
    QPolygonF corner;
    corner << QPointF(page.right() - fold, page.top()) << QPointF(page.right() - fold, page.top() + fold)
           << QPointF(page.right(), page.top() + fold);
    p.drawPolygon(corner);

    // Without a label the given colour has no effect: the mark becomes grey here and the band at
    // the end is skipped.
    const QColor markColour = label.isEmpty() ? QColor("#9a9996") : colour;
    p.setPen(QPen(markColour, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // The marks are placed relative to this area, which spans x 34 to 94 and y 38 to 72. It ends 8
    // pixels above the label's band at y 80.
    const QRectF area(34, 38, 60, 34);
    switch (mark) {
    case TypeIcon::Lines:
        // Rows at y 38, 47, 56 and 65; the last is 22 pixels shorter, like the end of a paragraph.
        for (int i = 0; i < 4; ++i)
            p.drawLine(QPointF(area.left(), area.top() + 9 * i), QPointF(area.right() - (i == 3 ? 22 : 0),
                                                                        area.top() + 9 * i));
        break;
    case TypeIcon::Picture: {
        p.drawRoundedRect(area, 3, 3);
        QPolygonF hills;
        hills << QPointF(area.left() + 4, area.bottom() - 3) << QPointF(area.left() + 22, area.top() + 12)
              << QPointF(area.left() + 34, area.bottom() - 9) << QPointF(area.left() + 42, area.top() + 18)
              << QPointF(area.right() - 4, area.bottom() - 3);
        p.drawPolyline(hills);
        p.drawEllipse(QPointF(area.right() - 12, area.top() + 9), 3.5, 3.5);
        break;
    }
    case TypeIcon::Play: {
        p.drawRoundedRect(area, 3, 3);
        p.setBrush(markColour);
        // The triangle reaches 7 pixels left and 10 right of the middle, because a triangle that
        // is centred by its box looks shifted to the left.
        QPolygonF play;
        play << QPointF(area.center().x() - 7, area.top() + 8) << QPointF(area.center().x() + 10, area.center().y())
             << QPointF(area.center().x() - 7, area.bottom() - 8);
        p.drawPolygon(play);
        break;
    }
    case TypeIcon::Note:
        p.setBrush(markColour);
        p.drawEllipse(QPointF(area.left() + 18, area.bottom() - 5), 6, 4.5);
        p.drawEllipse(QPointF(area.right() - 14, area.bottom() - 9), 6, 4.5);
        p.setBrush(Qt::NoBrush);
        // The stems touch the right edge of the note heads: the left head is centred at 18 with
        // radius 6, hence 24, and the right one at 14 from the edge, hence 8. The beam joins both
        // tops and rises by 4.
        p.drawLine(QPointF(area.left() + 24, area.bottom() - 5), QPointF(area.left() + 24, area.top() + 2));
        p.drawLine(QPointF(area.right() - 8, area.bottom() - 9), QPointF(area.right() - 8, area.top() - 2));
        p.drawLine(QPointF(area.left() + 24, area.top() + 2), QPointF(area.right() - 8, area.top() - 2));
        break;
    case TypeIcon::Zip:
        // The teeth alternate around the page's middle, x 64: even rows run from 58 to 64 and odd
        // ones from 64 to 70, at y 34, 42, 50 and 58. The slider below them starts at y 64.
        for (int i = 0; i < 4; ++i) {
            const double y = area.top() - 4 + 8 * i;
            p.drawLine(QPointF(64 - (i % 2 ? 0 : 6), y), QPointF(64 + (i % 2 ? 6 : 0), y));
        }
        p.drawRoundedRect(QRectF(58, area.top() + 26, 12, 10), 2, 2);
        break;
    case TypeIcon::Slides:
        p.drawRect(area);
        p.setBrush(markColour);
        // Three quarters of a pie, open at the top right; the angles are again in sixteenths of a
        // degree.
        p.drawPie(QRectF(area.left() + 8, area.top() + 6, 22, 22), 90 * 16, 270 * 16);
        p.drawLine(QPointF(area.left() + 38, area.top() + 10), QPointF(area.right() - 6, area.top() + 10));
        p.drawLine(QPointF(area.left() + 38, area.top() + 20), QPointF(area.right() - 10, area.top() + 20));
        break;
    case TypeIcon::Table:
        p.drawRect(area);
        // The rules at 11 and 22 of 34 high and 20 and 40 of 60 wide divide the area into three
        // rows and three equal columns.
        p.drawLine(QPointF(area.left(), area.top() + 11), QPointF(area.right(), area.top() + 11));
        p.drawLine(QPointF(area.left(), area.top() + 22), QPointF(area.right(), area.top() + 22));
        p.drawLine(QPointF(area.left() + 20, area.top()), QPointF(area.left() + 20, area.bottom()));
        p.drawLine(QPointF(area.left() + 40, area.top()), QPointF(area.left() + 40, area.bottom()));
        break;
    }

    if (!label.isEmpty()) {
        // The band is wider than the page and sticks out 10 pixels on either side: x 12 to 116
        // against 22 to 106. The label gets 104 - 10 = 94 pixels before its font shrinks.
        const QRectF band(12, 80, 104, 30);
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawRoundedRect(band, 5, 5);
        p.setPen(Qt::white);
        p.setFont(FittingFont(label, 22, 12, true, int(band.width()) - 10));
        p.drawText(band, Qt::AlignCenter, label);
    }
    return image;
}

QImage FolderIcon()
{
    QImage image = Canvas(kIconSize, kIconSize);
    QPainter p(&image);
    Prepare(p);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#2f6fbf"));
    // The back with its tab is drawn first and reaches down to y 100; the front, from y 40 to 110,
    // then covers its square lower corners. Drawn in the other order, the tab side would hide the
    // front.
    QPainterPath back;
    back.moveTo(10, 28);
    back.quadTo(10, 20, 18, 20);
    back.lineTo(48, 20);
    back.lineTo(58, 30);
    back.lineTo(110, 30);
    back.quadTo(118, 30, 118, 38);
    back.lineTo(118, 100);
    back.lineTo(10, 100);
    back.closeSubpath();
    p.drawPath(back);
    p.setBrush(QColor("#4a8fe0"));
    p.drawRoundedRect(QRectF(10, 40, 108, 70), 6, 6);
    // Translucent white lightens the front's own blue into a thin highlight, so it need not be
    // changed with that colour.
    p.setBrush(QColor(255, 255, 255, 50));
    p.drawRect(QRectF(10, 44, 108, 3));
    return image;
}

QImage DriveIcon()
{
    QImage image = Canvas(kIconSize, kIconSize);
    QPainter p(&image);
    Prepare(p);
    p.setPen(QPen(QColor("#5e5c64"), 3));
    p.setBrush(QColor("#c0bfbc"));
    p.drawRoundedRect(QRectF(10, 34, 108, 60), 10, 10);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#9a9996"));
    p.drawRoundedRect(QRectF(10, 72, 108, 22), 10, 10);
    // This line covers the upper edge of the lower panel, which starts at y 72. It is inset by
    // 1.5, half the casing's 3-pixel outline, at each side.
    p.setBrush(QColor("#5e5c64"));
    p.drawRect(QRectF(11.5, 70, 105, 3));
    p.setBrush(QColor("#33d17a"));
    p.drawEllipse(QPointF(100, 83), 4.5, 4.5);
    p.setBrush(QColor("#77767b"));
    for (int i = 0; i < 5; ++i)
        p.drawRoundedRect(QRectF(22 + 9 * i, 79, 4, 9), 1.5, 1.5);
    return image;
}

// The nothing-found page's picture: an empty folder under a lens. The page
// leaves it a row 40 pixels high.
QImage NothingFound()
{
    const int side = 40;
    QImage image = Canvas(side, side);
    QPainter p(&image);
    Prepare(p);
    // The drawing uses the same 128-unit grid as the icons and is scaled by 40 / 128 = 0.3125. The
    // strokes look thick in the code for that reason: 7 units become about 2.2 pixels and 4 become
    // 1.25.
    p.scale(side / 128.0, side / 128.0);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#c0bfbc"));
    QPainterPath back;
    back.moveTo(8, 30);
    back.lineTo(8, 18);
    back.lineTo(40, 18);
    back.lineTo(48, 26);
    back.lineTo(96, 26);
    back.lineTo(96, 90);
    back.lineTo(8, 90);
    back.closeSubpath();
    p.drawPath(back);
    p.setBrush(QColor("#deddda"));
    p.drawRoundedRect(QRectF(8, 34, 88, 60), 5, 5);
    p.setPen(QPen(QColor("#5e5c64"), 7, Qt::SolidLine, Qt::RoundCap));
    // Not quite opaque, so the folder still shows faintly through the lens.
    p.setBrush(QColor(255, 255, 255, 200));
    p.drawEllipse(QRectF(58, 56, 40, 40));
    p.drawLine(QPointF(93, 91), QPointF(116, 114));
    p.setPen(QPen(QColor("#9a9996"), 4, Qt::SolidLine, Qt::RoundCap));
    // The dash is centred in the lens: the circle's middle is (58 + 20, 56 + 20) = (78, 76).
    p.drawLine(QPointF(70, 76), QPointF(86, 76));
    return image;
}

// The tile's picture until its thumbnail is made.
QImage Placeholder(const QString& text)
{
    QImage image = Canvas(150, 150);
    QPainter p(&image);
    Prepare(p);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#f6f5f4"));
    p.drawRoundedRect(QRectF(1, 1, 148, 148), 8, 8);
    // The 48-pixel glyph is centred in the 150-pixel tile: 51 + 24 = 75.
    DrawGlyph(p, QRectF(51, 30, 48, 48), QColor("#9a9996"), [](QPainter& q) {
        q.drawRoundedRect(QRectF(4, 8, 40, 32), 4, 4);
        QPolygonF hills;
        hills << QPointF(8, 36) << QPointF(19, 22) << QPointF(27, 31) << QPointF(32, 26) << QPointF(40, 36);
        q.drawPolyline(hills);
        q.drawEllipse(QPointF(33, 16), 3, 3);
    });
    p.setPen(kMuted);
    // The text is fitted to 136 pixels and drawn in a box of 142, which leaves 3 pixels on each
    // side even at full width.
    p.setFont(FittingFont(text, 13, 9, false, 136));
    p.drawText(QRectF(4, 88, 142, 30), Qt::AlignCenter, text);
    return image;
}

// ------------------------------------------------------------- the skins

// One skin folder's words, in its language.
struct Words {
    // MakeSkin pairs these by index with its modeGlyphs and modeFiles, so the order must be the
    // same in all three.
    QString modes[6];  // delete, format, uphone, recybin, part, deep
    QString next, back, finish, browse, stop, search, deepRecover, deepScan;
    QString help, rate, contact;
    QString offerTitle, offerHeading, offerText;
    // Skin 4's companion button and its download and completion dialogs.
    QString companion, downloadTitle, downloadText, doneTitle, doneHeading, doneText, cancelDownload, closeIn;
    // Entry 0 is empty in both languages: it stands for the plain variant, whose title carries no
    // product name.
    QString products[6];  // the product line of each variant (kVariants)
};

// The members are filled by position and all are strings, so two swapped lines still compile and
// simply put the wrong words on a picture. A member added to Words needs its text at the same
// place here and in kEnglish.
const Words kChinese = {
    {QStringLiteral("误删除文件"), QStringLiteral("误格式化分区"), QStringLiteral("U盘/存储卡"),
     QStringLiteral("回收站清空"), QStringLiteral("分区丢失"), QStringLiteral("万能恢复")},
    QStringLiteral("下一步"), QStringLiteral("上一步"), QStringLiteral("完成"), QStringLiteral("浏览…"),
    QStringLiteral("停止"), QStringLiteral("搜索"), QStringLiteral("万能恢复"), QStringLiteral("深度扫描"),
    QStringLiteral("使用帮助"), QStringLiteral("用户评价"), QStringLiteral("在线客服"),
    QStringLiteral("深度扫描"), QStringLiteral("没有找到需要的文件？"),
    QStringLiteral("试试深度扫描：按文件内容逐个扇区搜索整个设备，文件系统损坏也能找回文档、图片和视频。"
                   "\n\n扫描时间较长，找到的文件会按类型重新命名。"),
    QStringLiteral("苹果恢复"), QStringLiteral("下载苹果恢复软件"),
    QStringLiteral("正在下载苹果设备数据恢复软件，请稍候。\n下载完成后安装程序会自动启动。"),
    QStringLiteral("下载完成"), QStringLiteral("安装程序已经启动"),
    QStringLiteral("请按安装程序的提示完成安装。\n本窗口将在几秒后自动关闭。"), QStringLiteral("取消下载"),
    QStringLiteral("关闭 (%1)"),
    {QString(), QStringLiteral("U盘数据恢复"), QStringLiteral("SD卡数据恢复"), QStringLiteral("手机数据恢复"),
     QStringLiteral("硬盘数据恢复"), QStringLiteral("照片恢复")},
};

// deepRecover and deepScan read the same in English but differ in Chinese, so the two members
// cannot be merged.
const Words kEnglish = {
    {QStringLiteral("Deleted Files"), QStringLiteral("Formatted Drive"), QStringLiteral("USB & Cards"),
     QStringLiteral("Recycle Bin"), QStringLiteral("Lost Partition"), QStringLiteral("Deep Scan")},
    QStringLiteral("Next"), QStringLiteral("Back"), QStringLiteral("Finish"), QStringLiteral("Browse…"),
    QStringLiteral("Stop"), QStringLiteral("Search"), QStringLiteral("Deep Scan"), QStringLiteral("Deep Scan"),
    QStringLiteral("Help"), QStringLiteral("Reviews"), QStringLiteral("Contact Us"),
    QStringLiteral("Deep Scan"), QStringLiteral("Files still missing?"),
    QStringLiteral("Try a deep scan: it searches the whole device sector by sector for file contents, "
                   "and finds documents, pictures and videos even where the file system is damaged."
                   "\n\nIt takes longer, and the files it finds are named by their type."),
    QStringLiteral("iPhone Recovery"), QStringLiteral("Download iPhone Recovery"),
    QStringLiteral("Downloading the iPhone data recovery program, please wait.\n"
                   "Its installer starts by itself once the download is done."),
    QStringLiteral("Download Complete"), QStringLiteral("The installer has started"),
    QStringLiteral("Follow the installer's steps to finish the installation.\n"
                   "This window closes by itself in a few seconds."),
    QStringLiteral("Cancel"), QStringLiteral("Close (%1)"),
    {QString(), QStringLiteral("USB Drive Recovery"), QStringLiteral("SD Card Recovery"),
     QStringLiteral("Phone Recovery"), QStringLiteral("Hard Disk Recovery"), QStringLiteral("Photo Recovery")},
};

// The name endings of skin 4's dialog pictures, one per product line
// (Words::products).
const char* const kVariants[] = {"", "_u", "_sd", "_phone", "_disk", "_photo"};

// For example, "Deep Scan" with "SD Card Recovery" becomes "SD Card Recovery · Deep Scan".
QString WithProduct(const QString& title, const QString& product)
{
    return product.isEmpty() ? title : product + QStringLiteral(" · ") + title;
}

// The title list exactly as the program splits it: every "\n", trimmed.
QStringList ReadTitles(const QString& path, bool* ok)
{
    // ok tells an unreadable list from a short one: an empty file opens well and still yields one
    // empty title.
    QFile file(path);
    *ok = file.open(QIODevice::ReadOnly);
    if (!*ok)
        return {};
    const QString text = QString::fromUtf8(file.readAll());
    QStringList titles = text.split(QLatin1Char('\n'));
    // Trimming also removes the carriage return of files with Windows line ends. Blank lines stay
    // in the list as empty titles, so the entries after them keep their index.
    for (QString& t : titles)
        t = t.trimmed();
    return titles;
}

// Draws one skin folder for one language. Each picture goes through Output::Save, which also
// enters it in the resource list, so a new picture needs no further registration.
void MakeSkin(Output& out, const QString& resources, bool chinese, int number)
{
    const Palette& pal = kPalettes[number];
    const Words& words = chinese ? kChinese : kEnglish;
    // One relative path serves two places: under the resource folder it holds the title list, and
    // under the output root it receives the pictures. Language english with number 4 gives
    // images/english/skin4/.
    const QString folder = QStringLiteral("images/%1/skin%2/").arg(chinese ? "chinese" : "english").arg(number);
    const bool skin4 = number == 4;
    auto save = [&](const char* name, const QImage& image) { out.Save(folder + QLatin1String(name), image); };

    bool read = false;
    const QStringList titles = ReadTitles(resources + QLatin1Char('/') + folder + QStringLiteral("title.txt"), &read);
    // Without its titles the skin is skipped, but main still goes on to the others, so one run
    // reports each unreadable list.
    if (!read) {
        std::fprintf(stderr, "kvskingen: no title list in %s\n", qPrintable(folder));
        out.ok = false;
        return;
    }

    // Window chrome.
    save("background.png", Background(pal));
    save("logo.png", Logo(pal));
    save("title.png", Titles(titles));
    save("max.png", WindowButton(24, 16, WindowGlyph::Maximise));
    // These widths are for one look; the file is four times as wide. For skins 0 to 3 min.png is
    // thus 92 pixels wide and exit.png 112, while skin 4 has 96 for both.
    save("min.png", WindowButton(skin4 ? 24 : 23, 16, WindowGlyph::Minimise));
    save("exit.png", WindowButton(skin4 ? 24 : 28, 16, WindowGlyph::Close));
    save("help.png", WindowButton(33, 22, WindowGlyph::Help));
    save("learn.png", HeaderButton(110, 40, words.help, &kBook, 15, false));
    save("rate.png", HeaderButton(110, 40, words.rate, &kStar, 15, false));
    // Only the Chinese folders get this picture, so code that loads it must not count on it in an
    // English skin.
    if (chinese)
        save("service.png", HeaderButton(53, 19, words.contact, nullptr, 11, false));
    if (skin4) {
        save("qq.png", HeaderButton(96, 28, words.contact, &kChat, 12, true));
        save("iphone.png", HeaderButton(96, 28, words.companion, &kPhone, 12, true));
    } else {
        save("qq.png", HeaderButton(95, 29, words.contact, &kChat, 12, true));
    }

    // The mode page.
    const Glyph* modeGlyphs[6] = {&kDeletedFile, &kFormattedDrive, &kRemovable, &kRecycleBin, &kPartition, &kDeepScan};
    // The names follow the order of modeGlyphs above and of Words::modes; entry 3, for instance,
    // is the recycle bin in all three.
    const char* modeFiles[6] = {"delete.png", "format.png", "uphone.png", "recybin.png", "part.png", "deep.png"};
    for (int i = 0; i < 6; ++i)
        save(modeFiles[i], ModeCard(pal, *modeGlyphs[i], words.modes[i]));

    // Page buttons.
    save("next.png", PushButton(96, 30, pal, Tone::Suggested, words.next, &kArrowRight, 14, true));
    save("pre.png", PushButton(96, 30, pal, Tone::Neutral, words.back, &kArrowLeft));
    save("finish.png", PushButton(96, 30, pal, Tone::Suggested, words.finish, &kCheck));
    save("stop.png", PushButton(96, 30, pal, Tone::Destructive, words.stop, &kStopSquare));
    // 29 pixels high: the height the style gives a push button without text.
    save("path.png", PushButton(88, 29, pal, Tone::Neutral, words.browse, &kFolderOpen, 13));
    save("search.png", PushButton(80, 29, pal, Tone::Suggested, words.search, &kMagnifier, 13));
    save("deeprec.png", PushButton(120, 30, pal, Tone::Suggested, words.deepRecover, &kDeepScan));
    save("drbutton.png", PushButton(112, 32, pal, Tone::Suggested, words.deepScan, &kDeepScan));

    // The deep-scan offer: the wording is the picture's, the button sits at
    // the top right of the content.
    for (int v = 0; v < 6; ++v) {
        // Skins other than 4 get only variant 0, whose ending is empty, as drbackground.png. Skin
        // 4 gets six pictures, for example drbackground_sd.png for v = 2.
        if (!skin4 && v != 0)
            continue;
        const QImage offer =
            DialogBackground(pal, WithProduct(words.offerTitle, words.products[v]), [&](QPainter& p) {
                DrawGlyph(p, QRectF(20, 46, 44, 44), pal.accent, kDeepScan, 3.2);
                // The heading's box ends at x 74 + 190 = 264, so a long heading wraps there
                // instead of running under the button at the top right.
                Paragraph(p, QRectF(74, 52, 190, 48), words.offerHeading, 16, true, kInk);
                Paragraph(p, QRectF(24, 108, 369, 150), words.offerText, 13, false, kMuted);
            });
        out.Save(folder + QStringLiteral("drbackground%1.png").arg(QLatin1String(kVariants[v])), offer);
    }

    // What follows is drawn for skin 4 alone, so a picture that every skin needs has to be saved
    // before this point.
    if (!skin4)
        return;

    // The companion product's download and completion dialogs.
    for (int v = 0; v < 6; ++v) {
        const QImage downloading = DialogBackground(
            pal, WithProduct(words.downloadTitle, words.products[v]), [&](QPainter& p) {
                // The track under the progress bar, whose own frame is white.
                p.setPen(Qt::NoPen);
                // The track covers x 82 to 332 and y 91 to 101; the progress bar has to be placed
                // on the same spot to lie over it.
                p.setBrush(QColor("#e6e5e3"));
                p.drawRoundedRect(QRectF(82, 91, 250, 10), 2, 2);
                Paragraph(p, QRectF(24, 160, 369, 100), words.downloadText, 13, false, kMuted);
            });
        out.Save(folder + QStringLiteral("dobackground%1.png").arg(QLatin1String(kVariants[v])), downloading);
        // The explaining text has the same box as in the download picture, so it stays in place
        // when one dialog follows the other.
        const QImage done = DialogBackground(
            pal, WithProduct(words.doneTitle, words.products[v]), [&](QPainter& p) {
                DrawGlyph(p, QRectF(34, 64, 40, 40), QColor("#26a269"), kCheck, 5);
                Paragraph(p, QRectF(86, 70, 300, 40), words.doneHeading, 16, true, kInk);
                Paragraph(p, QRectF(24, 160, 369, 100), words.doneText, 13, false, kMuted);
            });
        out.Save(folder + QStringLiteral("clbackground%1.png").arg(QLatin1String(kVariants[v])), done);
    }
    // Neutral, as it goes back, while the closing buttons below use the accent; both are 100 x 23.
    save("dobutton.png", PushButton(100, 23, pal, Tone::Neutral, words.cancelDownload, nullptr, 12));
    // The countdown: picture n shows while 6 - n seconds are left.
    for (int n = 1; n <= 5; ++n)
        out.Save(folder + QStringLiteral("clbutton%1.png").arg(n),
                 PushButton(100, 23, pal, Tone::Suggested, words.closeIn.arg(6 - n), nullptr, 12));
    // Numbering starts at 1 because DownloadFrame counts from there when it turns the arc.
    for (int frame = 1; frame <= 7; ++frame)
        out.Save(folder + QStringLiteral("download_%1.png").arg(frame), DownloadFrame(pal, frame));
}

void MakeShared(Output& out)
{
    // These pictures use fixed colours and no skin palette, so they are written once and shared by
    // all skins.
    for (const TypeIcon& icon : kTypeIcons)
        out.Save(QStringLiteral("images/public/%1.png").arg(QLatin1String(icon.file)),
                 TypeIconPicture(QLatin1String(icon.label), QColor(icon.colour), icon.mark));
    // The empty label selects the plain page, so the colour passed here is not used.
    out.Save(QStringLiteral("images/public/file.png"), TypeIconPicture(QString(), Qt::gray, TypeIcon::Lines));
    out.Save(QStringLiteral("images/public/folder.png"), FolderIcon());
    out.Save(QStringLiteral("images/public/harddisk.png"), DriveIcon());

    // The picture has no words, so both language folders get the same drawing; the preview tiles
    // below differ in their text.
    out.Save(QStringLiteral("images/chinese/protected/nofile.png"), NothingFound());
    out.Save(QStringLiteral("images/english/protected/nofile.png"), NothingFound());
    out.Save(QStringLiteral("images/chinese/protected/preview.png"), Placeholder(QStringLiteral("正在生成预览…")));
    out.Save(QStringLiteral("images/english/protected/preview.png"), Placeholder(QStringLiteral("Making preview…")));
}

bool WriteResourceList(const Output& out, const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QTextStream s(&file);
    // Set before anything is written, so that the whole list is encoded alike and not in the
    // locale's encoding.
    s.setCodec("UTF-8");
    // rcc looks for the files relative to the list, which works because main puts it in the same
    // root the names are relative to. With prefix "/" a picture is then found under its relative
    // path, such as :/images/public/file.png. The names are written without XML escaping, so they
    // must stay free of characters such as & and <.
    s << "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"/\">\n";
    for (const QString& f : out.files)
        s << "    <file>" << f << "</file>\n";
    s << "</qresource>\n</RCC>\n";
    return s.status() == QTextStream::Ok;
}

}  // namespace

int main(int argc, char** argv)
{
    // This has to come before the application object, whose constructor chooses the platform
    // plugin. The offscreen platform needs no display, and a value already set in the environment
    // is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Checked after the application object exists, because Qt removes the options it recognises
    // itself from argc and argv; what is left must be the program name and four arguments.
    if (argc != 5) {
        std::fprintf(stderr, "usage: kvskingen OUT_DIR RESOURCE_DIR REGULAR_FONT BOLD_FONT\n");
        return 2;
    }
    const QString outDir = QString::fromLocal8Bit(argv[1]);
    const QString resources = QString::fromLocal8Bit(argv[2]);
    // Application fonts can only be registered once the application object exists, and both must
    // be in place before the first label is measured.
    g_regularFamily = LoadFamily(QString::fromLocal8Bit(argv[3]));
    g_boldFamily = LoadFamily(QString::fromLocal8Bit(argv[4]));
    if (g_regularFamily.isEmpty() || g_boldFamily.isEmpty()) {
        std::fprintf(stderr, "kvskingen: cannot load the fonts %s and %s\n", argv[3], argv[4]);
        return 1;
    }

    Output out;
    out.root = QDir(outDir);
    // The result is not checked here: if the folder cannot be made, saving the pictures into it
    // fails and clears ok.
    QDir().mkpath(outDir);
    // Numbers 0 to 4 cover the five palettes. A failing skin does not end the loop, so the
    // messages of one run show all that went wrong.
    for (int number = 0; number <= 4; ++number)
        MakeSkin(out, resources, true, number);
    for (int number = 0; number <= 4; ++number)
        MakeSkin(out, resources, false, number);
    MakeShared(out);
    // The list is written last and only when no picture failed, so this run does not leave a list
    // that names pictures it could not write. Status 1 lets the build stop here; wrong usage
    // returns 2 instead.
    if (!out.ok || !WriteResourceList(out, out.root.filePath(QStringLiteral("tavrosk_skins.qrc")))) {
        std::fprintf(stderr, "kvskingen: failed\n");
        return 1;
    }
    return 0;
}
