// Relayed text that looks like markup, terminal control or RTF is shown and archived as plain text.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QObject>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>
#include <QUrl>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "Formats.h"
#include "Peers.h"
#include "Probe.h"
#include "QtText.h"
#include "RichEditView.h"
#include "Richlogclass.h"
#include "RtfTestReader.h"
#include "Rules.h"
#include "Scale.h"

namespace rel {
namespace {

namespace fs = std::filesystem;

// Counts every request to open an address, so that nothing is opened behind the test's back.
class OpenRecorder : public QObject {
    Q_OBJECT
public:
    int Opened = 0;
public slots:
    void Open(const QUrl&) { ++Opened; }
};

// The payload: HTML with a link, an image and a script, terminal escapes (colour, title, hyperlink,
// clear screen), RTF control words and groups, NUL bytes and line breaks.
std::string Payload() {
    using namespace std::string_literals;
    return "<b>bold</b> <a href=\"http://example.invalid/\">link</a> <img src=\"file:///etc/passwd\"> "
           "<script>alert(1)</script> &amp; &lt;\r\n"
           "\x1b[31mred\x1b[0m \x1b]0;title\x07 \x1b]8;;http://example.invalid/\x1b\\click\x1b]8;;\x1b\\ \x1b[2J\r\n"
           "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\b bold\\b0 \\par {\\field{\\*\\fldinst HYPERLINK \"x\"}}}\\'41\r\n"
           "nul\0inside\0\0end"s;
}

// What the journal should show for the payload in character mode: each byte as its character of the
// 8-bit code page, byte 0 adding nothing; a line break ends a line of the view.
std::u16string Shown(const std::string& bytes) {
    std::u16string text;
    for (unsigned char c : bytes)
        if (c != 0) text += AnsiCharOf(c);
    return text;
}

TEST(ViewCase, MarkupEscapesAndControlBytesAreShownLiterally) {
    QTextEdit edit;
    edit.setReadOnly(true);
    TRichEditView view(&edit);
    ReLog.SetView(&view);
    ReLog.ArchiveEnabled = false;
    OpenRecorder recorder;
    for (const char* scheme : {"http", "https", "file", "mailto"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder, "Open");

    const std::vector<std::uint16_t> ports = FreePorts(2);
    RuleData* rule = Rules.Add();
    rule->Port1 = ports[0];
    rule->Port2 = ports[1];
    rule->Color = 0x0000C0;
    SuperviseRules();
    ReLog.Flush();
    const auto listening = AfterMs(5000);
    while (!(ListeningPorts().count(ports[0]) && ListeningPorts().count(ports[1])) && MsLeft(listening) > 0) SleepMs(10);

    PeerSocket a = PeerSocket::Connect(ports[0]), b = PeerSocket::Connect(ports[1]);
    ASSERT_TRUE(a.Valid() && b.Valid());
    const std::string payload = Payload();
    ASSERT_TRUE(a.SendAll(payload));
    const std::vector<std::uint8_t> relayed = b.Read(payload.size());
    EXPECT_EQ(std::string(relayed.begin(), relayed.end()), payload) << "the relay changed the bytes";

    // The data line: "Srv <p1>->Srv <p2>: " and the payload as characters.
    const std::u16string head = u"Srv " + IntToStr(ports[0]).Str() + u"->Srv " + IntToStr(ports[1]).Str() + u": ";
    std::u16string expected = head + Shown(payload);
    const auto deadline = AfterMs(5000);
    QString plain;
    do {
        SleepMs(20);
        ReLog.Flush();
        plain = edit.toPlainText();
    } while (!plain.contains(ToQString(MString(head))) && MsLeft(deadline) > 0);

    // The view knows one line separator: the payload's CR LF become line ends there.
    QString want = ToQString(MString(expected));
    want.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    EXPECT_TRUE(plain.contains(want)) << "shown:\n" << plain.toStdString() << "\nexpected to contain:\n" << want.toStdString();

    // Nothing was rendered: no link, no picture, no bold, no frame or table, no colour but the rule's.
    int anchors = 0, images = 0, bold = 0, colours = 0;
    for (QTextBlock block = edit.document()->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isAnchor() || !format.anchorHref().isEmpty()) ++anchors;
            if (format.isImageFormat()) ++images;
            if (format.fontWeight() > QFont::Normal) ++bold;
            const TColor c = ToTColor(format.foreground().color());
            if (c != 0 && c != rule->Color) ++colours;
        }
    EXPECT_EQ(anchors, 0);
    EXPECT_EQ(images, 0);
    EXPECT_EQ(bold, 0);
    EXPECT_EQ(colours, 0);
    EXPECT_TRUE(edit.document()->rootFrame()->childFrames().isEmpty());
    EXPECT_EQ(recorder.Opened, 0) << "an address was opened";

    // The archive holds the same text, as text.
    const fs::path file = fs::temp_directory_path() / ("pairlane-view-" + std::to_string(::getpid()) + ".rtf");
    view.SaveToFile(MString::FromUtf8(file.string()));
    std::ifstream in(file, std::ios::binary);
    std::ostringstream rtfText;
    rtfText << in.rdbuf();
    fs::remove(file);
    const std::string rtf = rtfText.str();
    // The reader knows only what the writer makes of plain text: a field, a picture or any control word
    // that came through from the payload would make it fail.
    std::u16string archived;
    bool readable = true;
    try {
        for (const RtfRun& run : ReadRtfRuns(rtf)) archived += run.text.Str();
    } catch (const std::exception& e) {
        readable = false;
        ADD_FAILURE() << "the archive holds more than text: " << e.what();
    }
    EXPECT_NE(archived.find(expected), std::u16string::npos) << "the archive does not hold the line as text";

    Rules.Clear();
    ReLog.Flush();
    ReLog.SetView(nullptr);
    for (const char* scheme : {"http", "https", "file", "mailto"}) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    Figure("case12", "HTML, terminal escapes, RTF control words and NUL bytes relayed unchanged and shown literally: "
           "%s; links %d, pictures %d, bold runs %d, addresses opened %d; archive plain text only: %s, text equal: %s",
           plain.contains(want) ? "yes" : "NO", anchors, images, bold, recorder.Opened, readable ? "yes" : "NO",
           archived.find(expected) != std::u16string::npos ? "yes" : "NO");
}

}  // namespace
}  // namespace rel

#include "ViewTest.moc"
