// The thumbnail grid: tiles rendered from real image bytes on a memory disk,
// type icons where no picture can be made, text tiles, the flow layout's
// geometry, the visible band, and the generation stopping and ending.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QImageWriter>
#include <QPointer>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpacerItem>
#include <QTest>
#include <QVBoxLayout>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "format_jpg.h"
#include "kvappstatus.h"
#include "kvdisk.h"
#include "kvfiledescriptor.h"
#include "kvfilewidget.h"
#include "kvflowlayout.h"
#include "kvthumbailview.h"
#include "logger.h"
#include "mem_disk.h"
#include "scratch.h"
#include "qt_test_app.h"

#if defined(__SANITIZE_ADDRESS__)
// Both branches define the same switch, which leaves out the tests that write through a null
// pointer on purpose. The feature check sits in an #if of its own because a preprocessor without
// __has_feature cannot parse the call, even behind a defined() test.
#define KV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_TEST_ASAN 1
#endif
#endif

namespace {

class QtEnvironment : public QtTestApplication {
public:
    QtEnvironment() : QtTestApplication("test_gui_thumbs") {}

protected:
    // The text source is static and outlives any single test, so it is dropped here as well as in
    // the fixtures.
    void Stopping() override { KVFileThumbailThread::SetPreviewTextSource(nullptr); }
};

::testing::Environment* const g_qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// One flat colour is enough here: the image tests read the red value of 200 back from the rendered
// tile.
QByteArray Encode(int width, int height, const char* format)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(200, 40, 40));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // EXPECT is used because ASSERT needs a function returning void; a failed save is recorded and
    // the bytes written so far are returned.
    EXPECT_TRUE(image.save(&buffer, format)) << format;
    return bytes;
}

// A found file whose bytes lie at the start of a memory disk, optionally
// followed by a run of zero fill bytes.
class FoundFile {
public:
    // The disk is sized from the real bytes alone, rounded up to whole 512-byte units and at least
    // 4096: 5000 bytes give 5511 / 512 = 10 units, so 5120. The fill adds to the file's size
    // without enlarging the disk, which keeps very large files cheap.
    FoundFile(const std::string& name, const QByteArray& bytes, uint64_t fill = 0, bool folder = false)
    {
        mem_disk_options opt;
        opt.size = std::max<uint64_t>(4096, (static_cast<uint64_t>(bytes.size()) + 511) / 512 * 512);
        disk_record* record = mem_disk_new(opt);
        std::memcpy(mem_disk_state_of(record)->bytes.data(), bytes.constData(), bytes.size());
        disk.reset(new KVDisk(record));
        file.reset(new KVFileDescriptor(1, 0, folder, name, 0, 0, 0, false, KVDataBlockList(), true));
        // Empty content gets no data block, so a test can build the file's block list itself.
        if (!bytes.isEmpty())
            file->AddDataBlock(0, bytes.size(), disk.get());
        if (fill > 0) {
            auto block = boost::shared_ptr<KVCommonDataBlock>(new KVCommonDataBlock(0, 0, nullptr));
            // The block starts with no length and no disk behind it; the fill gives it its length
            // and the zero byte it repeats.
            block->SetFill(static_cast<int64_t>(fill), 0);
            file->GetDataBlocks().push_back(block);
        }
        // Taken after both blocks are in place, so that the stated size agrees with the data the
        // blocks describe.
        file->SetFileSize(static_cast<int64_t>(file->GetDataSize()));
    }

    // Declared before the file so that it is destroyed after it: the file's data block was given a
    // raw pointer to this disk.
    std::unique_ptr<KVDisk> disk;
    std::unique_ptr<KVFileDescriptor> file;
};

// Picks the first label that is not the picture label, so it relies on the name being the tile's
// only other QLabel. Returns null when there is none.
QLabel* NameLabel(KVFileWidget& tile)
{
    for (QLabel* label : tile.findChildren<QLabel*>())
        if (qobject_cast<KVFileThumbailLabel*>(label) == nullptr)
            return label;
    return nullptr;
}

// Renders one tile with its own worker and waits for the result.
class TileTest : public ::testing::Test {
protected:
    // Sources set by the tests capture locals by reference, and those are gone once the test body
    // ends. Clearing the source also lets the next test start with the worker's own preview.
    void TearDown() override { KVFileThumbailThread::SetPreviewTextSource(nullptr); }

    // The descriptor and the worker must be set before the start. The wait has to run the event
    // loop, because a finished result reaches the tile through it; a plain sleep would not let
    // IsUpdated turn true.
    void Render(KVFileDescriptor* file)
    {
        tile.SetFileDescriptor(file);
        tile.SetThumbnailThread(&worker);
        tile.StartThumbnail();
        ASSERT_TRUE(QTest::qWaitFor([&] { return tile.IsUpdated(); }, 10000));
        label = tile.findChild<KVFileThumbailLabel*>();
        ASSERT_NE(label, nullptr);
    }

    // Usable after Render has set the label. A tile showing text has no pixmap, so the result is
    // then a null image.
    QImage Shown() const { return label->pixmap(Qt::ReturnByValue).toImage(); }

    // The public folder's picture for the type, else its "file.png", as the
    // label shows it.
    static QImage TypeIcon(const QString& extension)
    {
        QImage icon(g_AppStatus.GetPublicImagePath() + extension + QStringLiteral(".png"));
        if (icon.isNull())
            icon = QImage(g_AppStatus.GetPublicImagePath() + QStringLiteral("file.png"));
        // The trip through QPixmap puts the expected picture through the same conversion as the
        // one read from the label, so the two images can be compared directly.
        return QPixmap::fromImage(icon).toImage();
    }

    // Declared before the worker, so the worker is destroyed first, while the tile it was given
    // still exists.
    KVFileWidget tile;
    KVFileThumbailThread worker;
    // A child of the tile, which owns it; null until Render has found it.
    KVFileThumbailLabel* label = nullptr;
};

struct ImageCase {
    const char* name;
    const char* format;
    int width;
    int height;
    // The size expected after fitting into 150 by 150 with the proportions kept: 6000x3000 is
    // divided by 40 to 150x75, and 100x1000 becomes 15x150. A 100x100 picture is not enlarged.
    QSize shown;
};

class ImageTileTest : public TileTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageTileTest, DecodesAndScalesDownToFit)
{
    const ImageCase& c = GetParam();
    FoundFile found(c.name, Encode(c.width, c.height, c.format));
    Render(found.file.get());

    const QImage shown = Shown();
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown.size(), c.shown);
    // The source is one flat colour, so the centre pixel is expected to keep its exact red value
    // even through JPEG encoding and scaling.
    EXPECT_EQ(shown.pixelColor(shown.width() / 2, shown.height() / 2).red(), 200);
    EXPECT_EQ(label->alignment(), Qt::AlignCenter);
    EXPECT_EQ(NameLabel(tile)->text(), QString::fromUtf8(c.name));
}

// The cases also cover an upper-case extension, a non-ASCII name and a picture that exactly fills
// the box. Tests are named by index because the file names hold dots and other characters that a
// test name may not contain.
INSTANTIATE_TEST_SUITE_P(
    Thumbnails, ImageTileTest,
    ::testing::Values(ImageCase{"wide.jpg", "JPG", 6000, 3000, QSize(150, 75)},
                      ImageCase{"tall.PNG", "PNG", 100, 1000, QSize(15, 150)},
                      ImageCase{"small.png", "PNG", 100, 100, QSize(100, 100)},
                      ImageCase{"照片.jpeg", "JPEG", 300, 150, QSize(150, 75)},
                      ImageCase{"plain.bmp", "BMP", 150, 150, QSize(150, 150)}),
    [](const ::testing::TestParamInfo<ImageCase>& info) { return std::to_string(info.index); });

enum class Content { Garbage, Png, PngOverLimit, Folder, Text };

struct IconCase {
    const char* name;
    Content content;
};

class TypeIconTileTest : public TileTest, public ::testing::WithParamInterface<IconCase> {};

// No picture can be made: the type's icon from the public folder; a type
// without one ("xls" is shipped only in lower case) shows "file.png".
TEST_P(TypeIconTileTest, ShowsTheTypeIcon)
{
    const IconCase& c = GetParam();
    QByteArray bytes;
    uint64_t fill = 0;
    switch (c.content) {
    case Content::Garbage:
        bytes = QByteArray("\xFF\xD8\xFF\xE0 not a picture at all");
        break;
    case Content::Png:
        // A valid picture under a name that is not an image type: the extension, not the content,
        // decides whether a picture is decoded.
        bytes = Encode(20, 20, "PNG");
        break;
    case Content::PngOverLimit:
        bytes = Encode(20, 20, "PNG");
        // Brings the total to one byte over the limit: a PNG of 100 bytes gets a fill of the limit
        // minus 99. The picture itself is intact, so the size alone causes the icon.
        fill = KVFileThumbailThread::MaxThumbnailSize - bytes.size() + 1;
        break;
    case Content::Folder:
        break;
    case Content::Text:
        bytes = QByteArray("plain bytes");
        break;
    }
    // For the folder case the name ends in an image extension but there are no bytes, and the
    // descriptor's folder flag is set.
    FoundFile found(c.name, bytes, fill, c.content == Content::Folder);
    Render(found.file.get());

    const QString extension = QString::fromStdString(found.file->GetExtension()).toUpper();
    const QImage shown = Shown();
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown, TypeIcon(extension));
    EXPECT_EQ(label->alignment(), Qt::AlignCenter);
}

INSTANTIATE_TEST_SUITE_P(Thumbnails, TypeIconTileTest,
                         ::testing::Values(IconCase{"broken.jpg", Content::Garbage},
                                           IconCase{"png-bytes.xls", Content::Png},
                                           IconCase{"over-limit.png", Content::PngOverLimit},
                                           IconCase{"album.jpg", Content::Folder},
                                           IconCase{"noextension", Content::Text}),
                         [](const ::testing::TestParamInfo<IconCase>& info) { return std::to_string(info.index); });

// The counterpart of the over-limit case: together they fix the limit as inclusive.
TEST_F(TileTest, ImageOfExactlyTheLimitIsDecoded)
{
    const QByteArray png = Encode(40, 20, "PNG");
    FoundFile found("limit.png", png, KVFileThumbailThread::MaxThumbnailSize - png.size());
    // Checks that the fill counts towards the data size; otherwise the test would pass without
    // touching the limit.
    ASSERT_EQ(found.file->GetDataSize(), KVFileThumbailThread::MaxThumbnailSize);
    Render(found.file.get());
    EXPECT_EQ(Shown().size(), QSize(40, 20));
}

TEST_F(TileTest, UnreadableImageKeepsThePlaceholderButShowsNameAndBox)
{
    FoundFile found("lost.jpg", QByteArray());
    // The disk is 4096 bytes here, so a block at 1 << 30 cannot be read. That differs from
    // broken.jpg, whose bytes can be read but not decoded and which therefore gets the type icon.
    found.file->AddDataBlock(1 << 30, 4096, found.disk.get());  // past the disk's end
    found.file->SetChecked(true);
    // Returning at all is part of the test: the tile must count as updated after a failed read, or
    // the wait would time out.
    Render(found.file.get());

    const QImage placeholder(g_AppStatus.GetProtectedImagePath() + QStringLiteral("preview.png"));
    ASSERT_FALSE(placeholder.isNull());
    // The expected image is scaled to the tile's height of 150 and sent through QPixmap, as the
    // label's own picture was.
    EXPECT_EQ(Shown(), QPixmap::fromImage(placeholder.scaledToHeight(150)).toImage());
    EXPECT_TRUE(label->text().isEmpty());
    EXPECT_EQ(NameLabel(tile)->text(), QStringLiteral("lost.jpg"));
    EXPECT_TRUE(tile.findChild<QCheckBox*>()->isChecked());
}

TEST_F(TileTest, TextIsShownPlainFromTheTopLeft)
{
    int askedCount = 0;
    // Runs in the tile's rendering, with the locals captured by reference; askedCount is read
    // after Render has waited for the result. Returning 0 reports that text was produced.
    KVFileThumbailThread::SetPreviewTextSource([&](KVFileDescriptor*, int count, std::string& out) {
        askedCount = count;
        out = std::string("first line\n<img src=\"/etc/passwd\">second<br>third\0hidden", 50);
        return 0;
    });
    FoundFile found("notes.txt", QByteArray("whatever"));
    Render(found.file.get());

    EXPECT_EQ(askedCount, 1024);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    // The line break tag becomes a newline, while the image tag stays as literal characters, so
    // nothing is loaded from the path it names.
    EXPECT_EQ(label->text(), QStringLiteral("first line\n<img src=\"/etc/passwd\">second\nthird"));
    EXPECT_EQ(label->alignment(), Qt::AlignLeft | Qt::AlignTop);
    // Setting text on a QLabel drops its pixmap, so the placeholder picture must be gone.
    EXPECT_TRUE(Shown().isNull());
}

// A stored ZIP archive holding one empty member named `name`.
QByteArray OneMemberZip(const QByteArray& name)
{
    QByteArray z;
    // Appends the low bytes of v, least significant first: le(0x04034b50, 4) appends 50 4b 03 04.
    // Higher bytes that do not fit the given width are cut off.
    auto le = [&z](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            z.append(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    // The CRC and both sizes are zero, which is right for an empty stored member, so no data
    // follows the name.
    le(0x04034b50, 4), le(10, 2), le(0, 2), le(0, 2), le(0, 4), le(0, 4), le(0, 4), le(0, 4);
    le(name.size(), 2), le(0, 2);
    z.append(name);
    // Where the central directory starts. With a name of 12 bytes the local header takes 30 + 12,
    // so this is 42.
    const int directory = z.size();
    le(0x02014b50, 4), le(20, 2), le(10, 2), le(0, 2), le(0, 2), le(0, 4), le(0, 4), le(0, 4), le(0, 4);
    le(name.size(), 2), le(0, 2), le(0, 2), le(0, 2), le(0, 2), le(0, 4), le(0, 4);
    z.append(name);
    // Measured before the end record is added, since that record has to state it: 46 + 12 = 58
    // bytes for the same name.
    const int directorySize = z.size() - directory;
    le(0x06054b50, 4), le(0, 2), le(0, 2), le(1, 2), le(1, 2), le(directorySize, 4), le(directory, 4), le(0, 2);
    return z;
}

// Without a source set, the worker's own preview dispatcher gives the text;
// listings come escaped and show their names as they are.
TEST_F(TileTest, OwnPreviewGivesTextAndListings)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        QString shown;
    };
    // The archive member's name holds every character that the listing has to escape, and the
    // label must show it unescaped, followed by the listing's newline.
    const Case cases[] = {
        {"notes.txt", QByteArray("hello\nworld"), QStringLiteral("hello\nworld")},
        {"pack.zip", OneMemberZip("a<b>&\"c\".txt"), QStringLiteral("a<b>&\"c\".txt\n")},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh tile and worker, so IsUpdated cannot still be true from the case
        // before. The tile again comes first, to outlive its worker.
        KVFileWidget one;
        KVFileThumbailThread own;
        FoundFile found(c.name, c.bytes);
        one.SetFileDescriptor(found.file.get());
        one.SetThumbnailThread(&own);
        one.StartThumbnail();
        ASSERT_TRUE(QTest::qWaitFor([&] { return one.IsUpdated(); }, 10000)) << c.name;
        auto* shown = one.findChild<KVFileThumbailLabel*>();
        EXPECT_EQ(shown->textFormat(), Qt::PlainText) << c.name;
        EXPECT_EQ(shown->text(), c.shown) << c.name;
    }
}

TEST_F(TileTest, NoPreviewTextShowsTheTypeIcon)
{
    // Any text source result other than 0 would do for a failure here; with no text to show, the
    // tile falls back to the icon.
    KVFileThumbailThread::SetPreviewTextSource([](KVFileDescriptor*, int, std::string&) { return 5; });
    FoundFile found("report.pdf", QByteArray("%PDF-1.4"));
    Render(found.file.get());
    EXPECT_EQ(Shown(), TypeIcon("PDF"));
}

TEST_F(TileTest, NameAndTooltipNeverCarryMarkupFromTheDisk)
{
    FoundFile found("<b>x</b>.png", Encode(10, 10, "PNG"));
    Render(found.file.get());

    // A QLabel left to detect the format itself could take this name for rich text and show a bold
    // x.
    EXPECT_EQ(NameLabel(tile)->textFormat(), Qt::PlainText);
    EXPECT_EQ(NameLabel(tile)->text(), QStringLiteral("<b>x</b>.png"));
    // Tooltips can be rendered as rich text, so there the name has to be escaped instead.
    EXPECT_TRUE(tile.toolTip().contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt;.png")));
    EXPECT_TRUE(tile.toolTip().contains(QString::fromUtf8("文件名:\t")));
}

TEST_F(TileTest, CheckBoxDrivesOnlyTheFileFlag)
{
    FoundFile found("a.png", Encode(10, 10, "PNG"));
    // No worker is set and nothing is rendered: the box and the file's flag are tied together as
    // soon as the descriptor is set.
    tile.SetFileDescriptor(found.file.get());
    QCheckBox* box = tile.findChild<QCheckBox*>();
    QSignalSpy clicked(box, SIGNAL(clicked(bool)));

    box->click();
    EXPECT_TRUE(found.file->IsChecked());
    box->click();
    EXPECT_FALSE(found.file->IsChecked());

    tile.SetChecked(true);
    EXPECT_TRUE(found.file->IsChecked());
    EXPECT_TRUE(box->isChecked());
    // Still the two clicks from above: QCheckBox emits clicked for click() but not when the state
    // is set by a program, so SetChecked must not look like a user's action.
    EXPECT_EQ(clicked.count(), 2);
}

#ifndef KV_TEST_ASAN
// The pointer itself is volatile, so it is loaded at each use and the compiler cannot assume it is
// null and drop or replace the faulting store.
int* volatile g_null = nullptr;

// A run of a file whose read crashes, as a damaged structure might.
class FaultingBlock : public KVFileDataBlock {
public:
    // Ignored, so the block keeps its fixed size of 64, the size the descriptor in the fault test
    // states.
    void SetSize(int64_t) override {}
    int64_t GetSize() const override { return 64; }
    // Kept out of line so that the fault happens inside a call of its own, below the code that has
    // to recover.
    __attribute__((noinline)) int Read(char*, uint64_t, int) override
    {
        *g_null = 1;
        return 0;
    }
    int Write(const char*, uint64_t, int) override { return -1; }
    int GetMemoryUsage() const override { return 0; }
    std::string ToString() const override { return "faulting"; }
    bool IsNonResident() const override { return false; }
};

class TileFaultTest : public TileTest {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run side by side from truncating each other's
        // log.
        log_ = std::filesystem::path(testing::TempDir()) / ("thumbs_fault_" + std::to_string(getpid()) + ".log");
        mirel::common::log_manager::instance().add_logger(log_.string(), 1 | 32,
                                                          mirel::common::logger::log_mode::Truncate, true);
    }
    void TearDown() override
    {
        // Overriding TearDown replaces the base version, so the text source is cleared by calling
        // it explicitly.
        TileTest::TearDown();
        std::filesystem::remove(log_);
    }
    std::filesystem::path log_;
};

TEST_F(TileFaultTest, FaultInTheImageReadShowsTheIconAndFreesTheLock)
{
    // Built by hand rather than with FoundFile, so that the faulting block is the file's only
    // data.
    KVFileDescriptor file(1, 0, false, "crash.jpg", 64, 0, 0, false, KVDataBlockList(), true);
    file.GetDataBlocks().push_back(boost::shared_ptr<KVFileDataBlock>(new FaultingBlock));
    Render(&file);

    EXPECT_EQ(Shown(), TypeIcon("JPG"));
    // If the fault had skipped the worker's unlock, this would fail. ASSERT matters here, because
    // unlocking a mutex that was not acquired is undefined.
    ASSERT_TRUE(g_ThumbnailLock.tryLock());
    g_ThumbnailLock.unlock();
    const std::string log = slurp(log_);
    EXPECT_NE(log.find("kvfilewidget|CatchSehException:"), std::string::npos) << log;
    EXPECT_NE(log.find("Exception Caught, Thread ID:"), std::string::npos) << log;
    EXPECT_NE(log.find("Code:3221225477 Flag:1"), std::string::npos) << log;
}

TEST_F(TileFaultTest, FaultInTheTextPreviewShowsTheIcon)
{
    // The fault now comes from the text source, so the recovery must cover this call as well as
    // the reading of image data.
    KVFileThumbailThread::SetPreviewTextSource([](KVFileDescriptor*, int, std::string&) {
        *g_null = 2;
        return 0;
    });
    FoundFile found("data.doc", QByteArray("x"));
    Render(found.file.get());
    EXPECT_EQ(Shown(), TypeIcon("DOC"));
}
#endif

// ---- JPEG decoding on several threads ----

QByteArray EncodeJpeg(int width, int height, bool progressive)
{
    QImage image(width, height, QImage::Format_RGB32);
    // Red and green run across the picture and blue changes from pixel to pixel, so decoder data
    // mixed between threads would show in the result, where a flat colour could hide it. In a
    // 640x480 picture the pixel at 320, 240 is 127, 127, 176.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(x * 255 / width, y * 255 / height, (x ^ y) & 0xFF));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "JPG");
    writer.setProgressiveScanWrite(progressive);
    EXPECT_TRUE(writer.write(image));
    return bytes;
}

// The preview and the tile workers decode through Qt's JPEG handler at the
// same time: each thread's libjpeg memory is its own.
TEST(JpegDecoding, TwoThreadsDecodeAtOnceAsEachAlone)
{
    // One baseline and one progressive picture, so the two threads take different paths in the
    // decoder at the same time. 517 and 389 are not multiples of 8, which adds partly filled
    // blocks at the edges.
    const QByteArray pictures[2] = {EncodeJpeg(640, 480, false), EncodeJpeg(517, 389, true)};
    QImage expected[2];
    // The reference images are decoded one after the other before any thread starts.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(expected[i].loadFromData(pictures[i], "JPG"));
    std::atomic<int> mismatches[2] = {{0}, {0}};
    // Filled in on the decoding thread itself, since the memory belongs to a thread and a question
    // asked after the join would concern the main thread.
    std::atomic<bool> ownPool[2] = {{false}, {false}};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop changes it; the rest is captured by
        // reference, which holds because both threads are joined before the locals end.
        threads.emplace_back([&, i] {
            // Many rounds make it likely that the two threads really overlap while decoding.
            for (int round = 0; round < 40; ++round) {
                QImage image;
                if (!image.loadFromData(pictures[i], "JPG") || image != expected[i])
                    ++mismatches[i];
            }
            // Qt's handler took its memory from the program's manager.
            ownPool[i] = jpeg_pool_base() != nullptr;
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(mismatches[0], 0);
    EXPECT_EQ(mismatches[1], 0);
    EXPECT_TRUE(ownPool[0]);
    EXPECT_TRUE(ownPool[1]);
}

// ---- flow layout ----

struct FlowCase {
    // Used as the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    int margin;
    int hSpacing;
    int vSpacing;
    int width;
    std::vector<QSize> items;
    std::vector<QPoint> placed;
    // The height needed at the given width, margins included. With margins of 10 and a row spacing
    // of 8, two rows need 10 + 150 + 8 + 150 + 10 = 328.
    int height;
    // The largest item width and the largest item height, taken separately, plus the margins:
    // 800x100 and 150x150 give 800x150. An empty layout starts from the invalid size of -1 by -1,
    // so a margin of 6 gives -1 + 12 = 11.
    QSize minimum;
};

class FlowLayoutTest : public ::testing::TestWithParam<FlowCase> {};

TEST_P(FlowLayoutTest, PlacesItemsInWrappingRows)
{
    const FlowCase& c = GetParam();
    KVFlowLayout layout(c.margin, c.hSpacing, c.vSpacing);
    for (const QSize& size : c.items)
        layout.addItem(new QSpacerItem(size.width(), size.height()));

    // Asked before any geometry is set, so the height must come from the width alone and not from
    // an earlier placement.
    EXPECT_EQ(layout.heightForWidth(c.width), c.height);
    EXPECT_EQ(layout.minimumSize(), c.minimum);
    EXPECT_EQ(layout.sizeHint(), c.minimum);
    layout.setGeometry(QRect(0, 0, c.width, 1000));
    // ASSERT, because the loop below uses the layout's count to index the expected positions.
    ASSERT_EQ(layout.count(), static_cast<int>(c.placed.size()));
    for (int i = 0; i < layout.count(); ++i) {
        EXPECT_EQ(layout.itemAt(i)->geometry().topLeft(), c.placed[i]) << "item " << i;
        EXPECT_EQ(layout.itemAt(i)->geometry().size(), c.items[i]) << "item " << i;
    }
}

const QSize kTile(150, 150);

// A QRect that is 615 wide has its right edge at 614, so a fourth tile at 465 + 150 = 615 wraps;
// at 616 the edge is 615 and it fits. An item wider than the row stays where it is when it is the
// first one, and the next item starts a new row below it.
INSTANTIATE_TEST_SUITE_P(
    Geometry, FlowLayoutTest,
    ::testing::Values(
        FlowCase{"four_per_row_at_640", 0, 5, 5, 640, {kTile, kTile, kTile, kTile, kTile},
                 {{0, 0}, {155, 0}, {310, 0}, {465, 0}, {0, 155}}, 305, kTile},
        // A tile ending on the last column still wraps (the test is x + width > right).
        FlowCase{"three_per_row_at_615", 0, 5, 5, 615, {kTile, kTile, kTile, kTile},
                 {{0, 0}, {155, 0}, {310, 0}, {0, 155}}, 305, kTile},
        FlowCase{"four_per_row_at_616", 0, 5, 5, 616, {kTile, kTile, kTile, kTile},
                 {{0, 0}, {155, 0}, {310, 0}, {465, 0}}, 150, kTile},
        FlowCase{"wide_first_item_stays_alone", 0, 5, 5, 640, {QSize(800, 100), kTile},
                 {{0, 0}, {0, 105}}, 255, QSize(800, 150)},
        FlowCase{"row_as_high_as_its_tallest", 0, 5, 5, 320, {QSize(150, 50), QSize(150, 200), QSize(150, 100)},
                 {{0, 0}, {155, 0}, {0, 205}}, 305, QSize(150, 200)},
        FlowCase{"margins_and_own_spacings", 10, 5, 8, 340, {kTile, kTile, kTile},
                 {{10, 10}, {165, 10}, {10, 168}}, 328, QSize(170, 170)},
        FlowCase{"empty", 0, 5, 5, 640, {}, {}, 0, QSize(-1, -1)},
        FlowCase{"empty_with_margin", 6, 5, 5, 640, {}, {}, 12, QSize(11, 11)}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return info.param.name; });

TEST(FlowLayout, NegativeSpacingTakesTheParentsDefault)
{
    // With no parent to ask, the negative value is handed back as it is.
    KVFlowLayout orphan(0, -1, -1);
    EXPECT_EQ(orphan.GetHorizontalSpacing(), -1);
    EXPECT_EQ(orphan.GetVerticalSpacing(), -1);

    QWidget host;
    auto* onWidget = new KVFlowLayout(0, -1, 3);
    host.setLayout(onWidget);
    EXPECT_EQ(onWidget->GetHorizontalSpacing(),
              host.style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, &host));
    // Each direction is resolved on its own: the explicit 3 stays although the horizontal value
    // comes from the style.
    EXPECT_EQ(onWidget->GetVerticalSpacing(), 3);

    QWidget outerHost;
    auto* outer = new QVBoxLayout(&outerHost);
    outer->setSpacing(7);
    auto* inner = new KVFlowLayout(0, -1, -1);
    outer->addLayout(inner);
    // Inside another layout the default comes from that layout's spacing, not from the widget's
    // style.
    EXPECT_EQ(inner->GetHorizontalSpacing(), 7);
    EXPECT_EQ(inner->GetVerticalSpacing(), 7);
}

// ---- grid ----

struct VisibleCase {
    int tileY;
    int tileHeight;
    int bandTop;
    int bandHeight;
    bool visible;
};

class BandTest : public ::testing::TestWithParam<VisibleCase> {};

TEST_P(BandTest, TileCountsAsVisible)
{
    const VisibleCase& c = GetParam();
    EXPECT_EQ(KVThumbailWidget::InBand(c.tileY, c.tileHeight, c.bandTop, c.bandHeight), c.visible);
}

// The band from 100 with height 400 ends at 500, and a top edge exactly there still counts. Above
// the band, a tile of height 100 at 30 has 70 of its pixels hidden and counts; at 29 it has 71
// hidden and does not.
INSTANTIATE_TEST_SUITE_P(Grid, BandTest,
                         ::testing::Values(VisibleCase{500, 100, 100, 400, true},   // top on the bottom edge
                                           VisibleCase{501, 100, 100, 400, false},  // wholly below
                                           VisibleCase{30, 100, 100, 400, true},    // 70 % scrolled above
                                           VisibleCase{29, 100, 100, 400, false},   // more than 70 %
                                           VisibleCase{0, 100, 0, 400, true}));

// A grid of text tiles in a shown view; the text source decides how long a
// tile takes to render.
class GridTest : public ::testing::Test {
protected:
    // The view is sized but not shown, so each test decides whether its files come before or after
    // showing.
    void SetUp() override
    {
        view.reset(new KVThumbailView);
        view->resize(width, height);
    }
    void TearDown() override
    {
        // The view goes first, because its worker may still be calling the text source until the
        // generation has ended.
        view.reset();
        KVFileThumbailThread::SetPreviewTextSource(nullptr);
    }

    // The bytes are a PNG whatever the extension: ".txt" sends a tile to the text source, while
    // ".png" gives an 8x8 picture.
    void AddFiles(int count, const char* extension = ".txt")
    {
        for (int i = 0; i < count; ++i) {
            files.emplace_back(new FoundFile("f" + std::to_string(i) + extension, Encode(8, 8, "PNG")));
            view->AddFile(files.back()->file.get());
        }
    }

    void Show()
    {
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        // Lets the events posted by showing run, so that the tiles have their positions before a
        // test reads them.
        QCoreApplication::processEvents();
    }

    KVThumbailWidget* Grid() const { return view->GetThumbailWidget(); }
    // The thread that renders a single tile, as opposed to the generation thread that hands it one
    // tile after another.
    KVFileThumbailThread* Worker() const { return Grid()->GetGenerationThread()->GetTileThread(); }

    int width = 640;
    int height = 400;
    // Holds the files the view was given by raw pointer. Each is allocated separately, so growing
    // the vector does not move them, and being declared before the view they outlive it.
    std::vector<std::unique_ptr<FoundFile>> files;
    std::unique_ptr<KVThumbailView> view;
};

TEST_F(GridTest, FoldersGetNoTile)
{
    FoundFile folder("photos", QByteArray(), 0, true);
    view->AddFile(folder.file.get());
    EXPECT_TRUE(Grid()->GetTiles().isEmpty());
    AddFiles(2);
    EXPECT_EQ(Grid()->GetTiles().size(), 2);
}

TEST_F(GridTest, StartOnAnEmptyGridStartsOnlyTheTimer)
{
    // With no tiles there is nothing to generate yet, but the timer must run so that tiles added
    // later can be noticed.
    view->StartGeneration();
    EXPECT_TRUE(Grid()->IsUpdateTimerActive());
    EXPECT_FALSE(Grid()->GetGenerationThread()->isRunning());
    view->StopGeneration();
    EXPECT_FALSE(Grid()->IsUpdateTimerActive());
}

TEST_F(GridTest, TilesWrapAtTheVisibleWidth)
{
    AddFiles(5, ".png");
    Show();
    const QList<KVFileWidget*>& tiles = Grid()->GetTiles();
    ASSERT_EQ(tiles[0]->width(), 150);
    EXPECT_EQ(tiles[1]->pos(), QPoint(155, 0));
    EXPECT_EQ(tiles[3]->pos(), QPoint(465, 0));
    // The height is read from the tile, since it depends on more than the picture; 5 is the
    // spacing between rows.
    EXPECT_EQ(tiles[4]->pos(), QPoint(0, tiles[0]->height() + 5));
}

TEST_F(GridTest, EveryTileVisibleWithoutAScrollRange)
{
    height = 2000;
    // SetUp has already sized the view, so changing the member alone would have no effect.
    view->resize(width, height);
    AddFiles(6, ".png");
    Show();
    QScrollBar* bar = view->GetScrollArea()->verticalScrollBar();
    ASSERT_EQ(bar->minimum(), bar->maximum());
    const QList<KVFileWidget*> visible = Grid()->VisibleTiles();
    ASSERT_EQ(visible.size(), 6);
    // The list runs from the last tile to the first because the queue is taken from its end, which
    // brings the top tile first.
    EXPECT_EQ(visible.first(), Grid()->GetTiles().last());
    EXPECT_EQ(visible.last(), Grid()->GetTiles().first());
}

TEST_F(GridTest, RendersEveryTileAndDetachesTheWorker)
{
    Show();
    AddFiles(6, ".png");
    view->StartGeneration();
    for (KVFileWidget* tile : Grid()->GetTiles()) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return tile->IsUpdated(); }, 15000));
        const QPixmap shown = tile->findChild<KVFileThumbailLabel*>()->pixmap(Qt::ReturnByValue);
        EXPECT_EQ(shown.size(), QSize(8, 8));
    }
    // The worker is detached separately from the result, so a tile that is already updated may
    // still need a further wait.
    for (KVFileWidget* tile : Grid()->GetTiles())
        EXPECT_TRUE(QTest::qWaitFor([&] { return tile->GetThumbnailThread() == nullptr; }, 5000));
    view->StopGeneration();
}

TEST_F(GridTest, DraggedToTheBottomTheBottomTilesComeFirst)
{
    std::atomic<bool> release{false};
    KVFileThumbailThread::SetPreviewTextSource([&](KVFileDescriptor*, int, std::string& out) {
        // Holds the worker inside the first tile, so the queue cannot drain while it is being
        // examined.
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        out = "text";
        return 0;
    });
    // Shown before the tiles come, so that nothing renders before the start.
    Show();
    AddFiles(24);
    view->StartGeneration();
    // The first tile is taken and holds the worker.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Worker()->isRunning(); }, 5000));
    QScrollBar* bar = view->GetScrollArea()->verticalScrollBar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->minimum() < bar->maximum(); }, 5000));
    bar->setValue(bar->maximum());
    // setValue does not emit sliderMoved, which stands for a drag by the user, so the signal is
    // sent by hand.
    emit bar->sliderMoved(bar->maximum());

    // A copy, so the checks below look at one fixed state of the queue.
    const QList<KVFileWidget*> queue = Grid()->GetGenerationThread()->GetQueue();
    const QList<KVFileWidget*>& tiles = Grid()->GetTiles();
    ASSERT_FALSE(queue.isEmpty());
    KVFileWidget* next = queue.last();
    EXPECT_GE(next->y(), tiles.last()->y() - view->GetScrollArea()->viewport()->height());
    // Next comes the leftmost tile of a row at the bottom, so the visible part fills from left to
    // right.
    EXPECT_EQ(next->x(), 0);
    EXPECT_TRUE(queue.contains(tiles.last()));
    // Must come before the stop, which waits for the tile being rendered and would otherwise wait
    // for ever.
    release = true;
    view->StopGeneration();
}

TEST_F(GridTest, StopWaitsForTheTileBeingRendered)
{
    std::atomic<bool> inside{false};
    std::atomic<bool> returned{false};
    KVFileThumbailThread::SetPreviewTextSource([&](KVFileDescriptor*, int, std::string& out) {
        inside = true;
        // Long enough for the stop to be called while the tile is still rendering; returned can
        // then be true only if the stop waited.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        out = "done";
        returned = true;
        return 0;
    });
    Show();
    AddFiles(8);
    view->StartGeneration();
    ASSERT_TRUE(QTest::qWaitFor([&] { return inside.load(); }, 5000));

    view->StopGeneration();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(Worker()->isRunning());
    EXPECT_FALSE(Grid()->GetGenerationThread()->isRunning());
    EXPECT_FALSE(Grid()->IsUpdateTimerActive());
    // The rest of the queue is left alone.
    EXPECT_FALSE(Grid()->GetGenerationThread()->GetQueue().isEmpty());

    // The finished tile still gets its result.
    QCoreApplication::processEvents();
    // Just the tile that was in progress may be updated; its result arrives with the events
    // processed above, after the stop.
    int updated = 0;
    for (KVFileWidget* tile : Grid()->GetTiles())
        updated += tile->IsUpdated() ? 1 : 0;
    EXPECT_EQ(updated, 1);
}

TEST_F(GridTest, DestroyedWhileRendering)
{
    std::atomic<bool> inside{false};
    KVFileThumbailThread::SetPreviewTextSource([&](KVFileDescriptor*, int, std::string& out) {
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        out = "late";
        return 0;
    });
    Show();
    AddFiles(4);
    view->StartGeneration();
    ASSERT_TRUE(QTest::qWaitFor([&] { return inside.load(); }, 5000));
    // Destroyed inside the test body because the source refers to the local flag. The worker is
    // still asleep in the source here, so destroying the view has to deal with a late result.
    view.reset();
    SUCCEED();
}

TEST_F(GridTest, CheckAllAndClear)
{
    AddFiles(3, ".png");
    view->SetAllChecked(true);
    for (const auto& found : files)
        EXPECT_TRUE(found->file->IsChecked());
    for (KVFileWidget* tile : Grid()->GetTiles())
        EXPECT_TRUE(tile->findChild<QCheckBox*>()->isChecked());

    // Guarded pointers turn null when their object is deleted, and they are collected before Clear
    // empties the grid's own list.
    QList<QPointer<KVFileWidget>> tiles;
    for (KVFileWidget* tile : Grid()->GetTiles())
        tiles.append(tile);
    view->Clear();
    EXPECT_TRUE(Grid()->GetTiles().isEmpty());
    EXPECT_EQ(Grid()->GetFlowLayout()->count(), 0);
    // A tile may be deleted at once or later, but until then it must not stay visible.
    for (const auto& tile : tiles)
        EXPECT_TRUE(tile.isNull() || tile->isHidden());
    // Deferred deletions are sent explicitly, since processEvents does not carry them out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (const auto& tile : tiles)
        EXPECT_TRUE(tile.isNull());
}

}  // namespace
