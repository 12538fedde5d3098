#include "kvofficeconvert.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kvofficecompound.h"
#include "kvpreviewarchive.h"
#include "logger.h"
#include "ole_read.h"

namespace {

// Larger files are never sent for preview.
constexpr uint64_t MaxFileSize = 209715200;
// A member is unpacked up to this much, whatever size it declares.
constexpr uint64_t MaxMemberSize = 16 * 1024 * 1024;
// Far more than a preview shows: the collection stops here.
constexpr size_t MaxTextSize = 64 * 1024;

// The whole file, or null when it cannot be read or is too large.
std::unique_ptr<uint8_t[]> ReadWholeFile(const char* path, uint64_t& size)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return nullptr;
    const std::streamoff end = in.tellg();
    if (end <= 0 || static_cast<uint64_t>(end) > MaxFileSize)
        return nullptr;
    size = static_cast<uint64_t>(end);
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size]);
    if (!data)
        return nullptr;
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(data.get()), static_cast<std::streamsize>(size)))
        return nullptr;
    return data;
}

void AppendUtf8(uint32_t c, std::string& out)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The code point of a character reference's digits; 0 when it names none
// that may appear in text (a zero would end the preview early).
uint32_t CharacterReference(std::string_view digits)
{
    int base = 10;
    if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
        base = 16;
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.size() > 8)
        return 0;
    const std::string s(digits);
    char* end = nullptr;
    const unsigned long c = std::strtoul(s.c_str(), &end, base);
    if (*end != '\0' || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return static_cast<uint32_t>(c);
}

// The text collected from a document, bounded to MaxTextSize.
class TextCollector {
public:
    bool Full() const { return mFull; }
    const std::string& Text() const { return mText; }

    void AddRaw(std::string_view s)
    {
        for (char c : s)
            if (c != '\0')
                mText += c;
        Bound();
    }
    void Add(char c) { AddRaw(std::string_view(&c, 1)); }

    // Character data of an element: the five named entities and character
    // references are decoded; anything else is kept as it stands.
    void AddXmlText(std::string_view s)
    {
        std::string decoded;
        for (size_t i = 0; i < s.size(); ++i) {
            const size_t semi = s[i] == '&' ? s.find(';', i) : std::string_view::npos;
            if (semi == std::string_view::npos || semi - i > 12) {
                decoded += s[i];
                continue;
            }
            const std::string_view name = s.substr(i + 1, semi - i - 1);
            uint32_t c = 0;
            if (name == "lt")
                c = '<';
            else if (name == "gt")
                c = '>';
            else if (name == "amp")
                c = '&';
            else if (name == "quot")
                c = '"';
            else if (name == "apos")
                c = '\'';
            else if (!name.empty() && name[0] == '#')
                c = CharacterReference(name.substr(1));
            if (c == 0) {
                decoded += s[i];
                continue;
            }
            AppendUtf8(c, decoded);
            i = semi;
        }
        AddRaw(decoded);
    }

private:
    // Cuts at the bound, backing off to the start of a UTF-8 sequence.
    void Bound()
    {
        if (mText.size() < MaxTextSize)
            return;
        mFull = true;
        size_t cut = MaxTextSize;
        while (cut > 0 && (static_cast<uint8_t>(mText[cut]) & 0xC0) == 0x80)
            --cut;
        mText.resize(cut);
    }

    std::string mText;
    bool mFull = false;
};

struct XmlTag {
    bool closing = false;       // </name>
    bool empty = false;         // <name/>
    std::string_view local;     // the name without its prefix
    std::string_view attributes;
};

// The value of attribute `name` (without prefix) in a tag's attribute text.
std::string_view Attribute(std::string_view attrs, std::string_view name)
{
    size_t i = 0;
    while (i < attrs.size()) {
        while (i < attrs.size() && (attrs[i] == ' ' || attrs[i] == '\t' || attrs[i] == '\r' || attrs[i] == '\n'))
            ++i;
        const size_t eq = attrs.find('=', i);
        if (eq == std::string_view::npos || eq + 1 >= attrs.size())
            return {};
        std::string_view key = attrs.substr(i, eq - i);
        while (!key.empty() && key.back() == ' ')
            key.remove_suffix(1);
        const char quote = attrs[eq + 1];
        if (quote != '"' && quote != '\'')
            return {};
        const size_t close = attrs.find(quote, eq + 2);
        if (close == std::string_view::npos)
            return {};
        if (key == name)
            return attrs.substr(eq + 2, close - eq - 2);
        i = close + 1;
    }
    return {};
}

// Walks the tags and character data of `xml` in order: `onTag(const XmlTag&)`
// and `onText(std::string_view, bool cdata)`; either returning false stops
// the walk. A document cut short ends the walk where it is cut.
template <typename TagFn, typename TextFn>
void WalkXml(std::string_view xml, TagFn onTag, TextFn onText)
{
    size_t pos = 0;
    while (pos < xml.size()) {
        const size_t lt = xml.find('<', pos);
        if (lt != pos && !onText(xml.substr(pos, lt == std::string_view::npos ? lt : lt - pos), false))
            return;
        if (lt == std::string_view::npos)
            return;
        const std::string_view rest = xml.substr(lt);
        size_t end;
        if (rest.compare(0, 4, "<!--") == 0) {
            end = xml.find("-->", lt + 4);
            pos = end == std::string_view::npos ? end : end + 3;
        } else if (rest.compare(0, 9, "<![CDATA[") == 0) {
            end = xml.find("]]>", lt + 9);
            if (!onText(xml.substr(lt + 9, end == std::string_view::npos ? end : end - lt - 9), true))
                return;
            pos = end == std::string_view::npos ? end : end + 3;
        } else if (rest.compare(0, 2, "<?") == 0 || rest.compare(0, 2, "<!") == 0) {
            end = xml.find('>', lt);
            pos = end == std::string_view::npos ? end : end + 1;
        } else {
            // A '>' inside a quoted attribute value does not end the tag.
            char quote = 0;
            for (end = lt + 1; end < xml.size(); ++end) {
                const char c = xml[end];
                if (quote)
                    quote = c == quote ? 0 : quote;
                else if (c == '"' || c == '\'')
                    quote = c;
                else if (c == '>')
                    break;
            }
            if (end >= xml.size())
                return;
            std::string_view body = xml.substr(lt + 1, end - lt - 1);
            XmlTag tag;
            if (!body.empty() && body[0] == '/') {
                tag.closing = true;
                body.remove_prefix(1);
            }
            if (!body.empty() && body.back() == '/') {
                tag.empty = true;
                body.remove_suffix(1);
            }
            const size_t nameEnd = std::min(body.find_first_of(" \t\r\n"), body.size());
            std::string_view name = body.substr(0, nameEnd);
            const size_t colon = name.rfind(':');
            tag.local = colon == std::string_view::npos ? name : name.substr(colon + 1);
            tag.attributes = body.substr(nameEnd);
            if (!onTag(tag))
                return;
            pos = end + 1;
        }
    }
}

// Word and slide text: runs' <t> text, a line per paragraph, tabs and breaks.
void ParagraphText(std::string_view xml, TextCollector& text)
{
    bool inText = false;
    int inRun = 0;
    WalkXml(
        xml,
        [&](const XmlTag& tag) {
            if (tag.local == "t") {
                inText = !tag.closing && !tag.empty;
            } else if (tag.local == "r") {
                if (!tag.empty)
                    inRun += tag.closing ? -1 : 1;
            } else if (tag.local == "p") {
                if (tag.closing || tag.empty)
                    text.Add('\n');
            } else if (tag.local == "tab") {
                // Tab stops in paragraph properties are tabs too, but outside runs.
                if (!tag.closing && inRun > 0)
                    text.Add('\t');
            } else if (tag.local == "br") {
                if (!tag.closing)
                    text.Add('\n');
            }
            return !text.Full();
        },
        [&](std::string_view s, bool cdata) {
            if (inText) {
                if (cdata)
                    text.AddRaw(s);
                else
                    text.AddXmlText(s);
            }
            return !text.Full();
        });
}

// Shared strings, one per line; phonetic readings left out.
void SharedStringsText(std::string_view xml, TextCollector& text)
{
    bool inText = false;
    int inPhonetic = 0;
    WalkXml(
        xml,
        [&](const XmlTag& tag) {
            if (tag.local == "t")
                inText = !tag.closing && !tag.empty;
            else if (tag.local == "rPh" && !tag.empty)
                inPhonetic += tag.closing ? -1 : 1;
            else if (tag.local == "si" && (tag.closing || tag.empty))
                text.Add('\n');
            return !text.Full();
        },
        [&](std::string_view s, bool) {
            if (inText && inPhonetic == 0)
                text.AddXmlText(s);
            return !text.Full();
        });
}

// A sheet's own cell values, one per line: numbers, formula results and
// inline strings. Shared-string cells only point into the shared strings.
void SheetText(std::string_view xml, TextCollector& text)
{
    bool inCell = false;
    bool sharedCell = false;
    bool inValue = false;
    bool any = false;
    WalkXml(
        xml,
        [&](const XmlTag& tag) {
            if (tag.local == "c") {
                if (!tag.closing && !tag.empty) {
                    inCell = true;
                    sharedCell = Attribute(tag.attributes, "t") == "s";
                    any = false;
                } else if (tag.closing && inCell) {
                    if (any)
                        text.Add('\n');
                    inCell = false;
                }
            } else if (tag.local == "v" || tag.local == "t") {
                inValue = inCell && !sharedCell && !tag.closing && !tag.empty;
            }
            return !text.Full();
        },
        [&](std::string_view s, bool) {
            if (inValue) {
                text.AddXmlText(s);
                any = true;
            }
            return !text.Full();
        });
}

// The number N of a member named prefix + N + ".xml"; -1 for other names.
long MemberNumber(const std::string& name, std::string_view prefix)
{
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".xml") != 0)
        return -1;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::strtol(digits.c_str(), nullptr, 10);
}

// The members named prefix + N + ".xml", in the order of N.
std::vector<const KVZipCDItem*> NumberedMembers(const std::vector<KVZipCDItem>& items, std::string_view prefix)
{
    std::multimap<long, const KVZipCDItem*> byNumber;
    for (const auto& item : items) {
        const long n = MemberNumber(item.name, prefix);
        if (n >= 0)
            byNumber.emplace(n, &item);
    }
    std::vector<const KVZipCDItem*> members;
    for (const auto& e : byNumber)
        members.push_back(e.second);
    return members;
}

const KVZipCDItem* FindMember(const std::vector<KVZipCDItem>& items, std::string_view name)
{
    for (const auto& item : items)
        if (item.name == name)
            return &item;
    return nullptr;
}

// Text of a Word, presentation or workbook package; -1 when it is none of
// them or the parts holding its text cannot be read.
int PackageText(std::unique_ptr<uint8_t[]> data, uint64_t size, TextCollector& text)
{
    KVZipParse zip(std::move(data), size);
    const uint64_t r = zip.FindEOCDHead();
    KVZipEOCDInfo info;
    std::vector<KVZipCDItem> items;
    if (r == 0 || zip.ParseEOCD(r, info) != 0 || zip.ParseCDArea(info, items) != 0)
        return -1;

    std::string xml;
    if (const KVZipCDItem* document = FindMember(items, "word/document.xml")) {
        if (zip.ReadMember(*document, MaxMemberSize, xml) != 0)
            return -1;
        ParagraphText(xml, text);
        return 0;
    }

    // A damaged slide or sheet is left out; the others still give text.
    const std::vector<const KVZipCDItem*> slides = NumberedMembers(items, "ppt/slides/slide");
    if (!slides.empty()) {
        int read = 0;
        for (const KVZipCDItem* slide : slides) {
            if (text.Full())
                break;
            if (zip.ReadMember(*slide, MaxMemberSize, xml) != 0)
                continue;
            ParagraphText(xml, text);
            ++read;
        }
        return read > 0 ? 0 : -1;
    }

    const KVZipCDItem* shared = FindMember(items, "xl/sharedStrings.xml");
    const std::vector<const KVZipCDItem*> sheets = NumberedMembers(items, "xl/worksheets/sheet");
    if (!shared && sheets.empty())
        return -1;
    int read = 0;
    if (shared && zip.ReadMember(*shared, MaxMemberSize, xml) == 0) {
        SharedStringsText(xml, text);
        ++read;
    }
    for (const KVZipCDItem* sheet : sheets) {
        if (text.Full())
            break;
        if (zip.ReadMember(*sheet, MaxMemberSize, xml) != 0)
            continue;
        SheetText(xml, text);
        ++read;
    }
    return read > 0 ? 0 : -1;
}

}  // namespace

int All2TxtBufCvt(const char* path, KVOfficeTextSink sink, int, int)
{
    uint64_t size = 0;
    std::unique_ptr<uint8_t[]> data = path ? ReadWholeFile(path, size) : nullptr;
    return OfficeDocumentText(std::move(data), size, sink);
}

int OfficeDocumentText(std::unique_ptr<uint8_t[]> data, uint64_t size, KVOfficeTextSink sink)
{
    if (!data || size < 4 || size > MaxFileSize)
        return -1;
    TextCollector text;
    int rc = -1;
    if (data[0] == 'P' && data[1] == 'K') {
        rc = PackageText(std::move(data), size, text);
    } else if (size >= sizeof kOleMagic && std::equal(kOleMagic, kOleMagic + sizeof kOleMagic, data.get())) {
        std::string legacy;
        rc = KVCompoundDocumentText(std::move(data), size, MaxTextSize, legacy);
        text.AddRaw(legacy);
    }
    if (rc != 0) {
        log_debug(">>> All2TxtBufCvt: no text taken from the document.");
        return -1;
    }
    sink(text.Text().c_str(), static_cast<int>(text.Text().size() + 1));
    return 0;
}

KVOfficeConverter g_OfficeConverter = All2TxtBufCvt;
