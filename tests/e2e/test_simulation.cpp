// The whole program as `Nelvo --simulate`: simulated tray camera, board and
// keypad, real OCR and eSpeak NG, audio through the sound server. Driven
// through the control channel; what the device said is read back from the
// transcript.
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>
#include <gtest/gtest.h>
#include <zlib.h>

using nelvo::test::waitFor;

namespace {

const char* kVoices = R"(<?xml version="1.0" encoding="utf-8"?>
<Voices>
<voice enabled="true"><name engine="espeak" language="eng">en</name><name engine="espeak" language="fra">fr</name><name engine="espeak" language="deu">de</name></voice>
</Voices>
)";
// Fast speech keeps the runs short; the flow is the same at any rate.
const char* kFastSettings = "<?xml version=\"1.0\"?>\n<opencv_storage>\n<nSpeechRate>400</nSpeechRate>\n</opencv_storage>\n";

QString ocrData(const char* name)
{
    return QString::fromStdString(nelvo::test::sourceDir()) + "/tests/data/ocr/" + name;
}

QString trueText(const char* name)
{
    QFile f(ocrData(name));
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}

QStringList words(const QString& text)
{
    QStringList out;
    for (const QString& w : text.toLower().split(QRegularExpression("[^\\w]+"), Qt::SkipEmptyParts))
        out << w;
    return out;
}

// Share of the true text's words found in the same order in what was read.
double orderedWordRecall(const QString& read, const QString& truth)
{
    const QStringList a = words(read), b = words(truth);
    if (b.isEmpty())
        return 0;
    std::vector<int> prev(size_t(b.size()) + 1, 0), cur(prev.size(), 0);
    for (const QString& wa : a) {
        for (int j = 1; j <= b.size(); ++j)
            cur[size_t(j)] = wa == b[j - 1] ? prev[size_t(j - 1)] + 1 : std::max(prev[size_t(j)], cur[size_t(j - 1)]);
        std::swap(prev, cur);
    }
    return double(prev.back()) / b.size();
}

class Device
{
public:
    explicit Device(nelvo::test::TempRoot& root) : m_root(root)
    {
        m_transcript = QString::fromStdString(root.root()) + "/transcript.jsonl";
    }
    ~Device()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.write("quit\n");
            if (!m_process.waitForFinished(15000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }

    void start()
    {
        const char* build = std::getenv("NELVO_BUILD_DIR");
        ASSERT_NE(build, nullptr);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("NELVO_ROOT", QString::fromStdString(m_root.root()));
        env.insert("OMP_THREAD_LIMIT", "1");
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(QString::fromStdString(m_root.root()));
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        // The camera code prints much to standard output; a file never fills up.
        m_process.setStandardOutputFile(QString::fromStdString(m_root.root()) + "/stdout.log");
        m_process.start(QString(build) + "/app/Nelvo",
                        {"silent", "--simulate", "--headless", "--transcript", m_transcript});
        ASSERT_TRUE(m_process.waitForStarted(10000));
    }

    void send(const QString& lines)
    {
        m_process.write(lines.toUtf8());
        m_process.waitForBytesWritten(1000);
    }

    bool waitExit(int ms)
    {
        const bool done = m_process.waitForFinished(ms);
        m_stderr += m_process.readAllStandardError();
        return done;
    }
    int exitCode() const { return m_process.exitCode(); }
    QString errors()
    {
        m_stderr += m_process.readAllStandardError();
        return QString::fromUtf8(m_stderr);
    }

    std::vector<QJsonObject> transcript() const
    {
        std::vector<QJsonObject> out;
        QFile f(m_transcript);
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& l : f.readAll().split('\n'))
            if (!l.isEmpty())
                out.push_back(QJsonDocument::fromJson(l).object());
        return out;
    }
    bool spokenKey(const QString& key) const
    {
        for (const auto& o : transcript())
            if (o["key"].toString() == key)
                return true;
        return false;
    }
    bool waitKey(const QString& key, int ms)
    {
        return waitFor([&] { return spokenKey(key); }, ms);
    }
    // Waits for an entry of this kind at or after entry `from` of the transcript.
    bool waitKind(const QString& kind, int ms, size_t from = 0)
    {
        return waitFor(
            [&] {
                const auto t = transcript();
                for (size_t i = from; i < t.size(); ++i)
                    if (t[i]["kind"].toString() == kind)
                        return true;
                return false;
            },
            ms);
    }

private:
    nelvo::test::TempRoot& m_root;
    QProcess m_process;
    QString m_transcript;
    QByteArray m_stderr;
};

class Simulation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root.installData();
        root.writeFile("/home/pi/voices.xml", kVoices);
        root.writeFile("/home/pi/NelvoSettings.xml", kFastSettings);
    }
    nelvo::test::TempRoot root;
    nelvo::test::FakeTools fakes{{"killall", "vcgencmd"}};
};

} // namespace

TEST_F(Simulation, TwoPagesAreReadInOrderToTheEnd)
{
    struct Page { const char* image; const char* truth; double minRecall; };
    const Page pages[] = {
        {"en_print_turnscrew_p85.png", "en_print_turnscrew_p85.gt.txt", 0.9},
        {"fr_cam_histgeo_122536.jpg", "fr_cam_histgeo_122536.gt.txt", 0.7},
    };
    Device device(root);
    device.start();
    for (const auto& p : pages)
        device.send("read " + ocrData(p.image) + "\n");
    device.send("quit\n");
    ASSERT_TRUE(device.waitExit(240000)) << device.errors().toStdString();
    EXPECT_EQ(device.exitCode(), 0);

    const auto lines = device.transcript();
    for (int n = 1; n <= 2; ++n) {
        const Page& p = pages[n - 1];
        QString read;
        int firstWord = -1, endOfText = -1, lastStretch = -1;
        for (int i = 0; i < int(lines.size()); ++i) {
            const QJsonObject& o = lines[size_t(i)];
            if (o["page"].toInt() != n)
                continue;
            const QString kind = o["kind"].toString();
            if (kind == "stretch") {
                read += o["text"].toString() + " ";
                lastStretch = i;
            } else if (kind == "first_word" && firstWord < 0) {
                firstWord = i;
            } else if (o["key"].toString() == "END_OF_TEXT") {
                endOfText = i;
            }
        }
        EXPECT_GE(firstWord, 0) << p.image << ": no first word reported";
        EXPECT_GT(endOfText, lastStretch) << p.image << ": END_OF_TEXT must follow the last stretch";
        const double recall = orderedWordRecall(read, trueText(p.truth));
        EXPECT_GE(recall, p.minRecall) << p.image << " read as: " << read.toStdString();
    }
    // Nothing but messages before the first page was laid down.
    for (const auto& o : lines) {
        if (o["page"].toInt() == 0) {
            EXPECT_NE(o["kind"].toString(), "stretch");
        }
    }
}

TEST_F(Simulation, ButtonsAndKeypadWhileReading)
{
    Device device(root);
    device.start();
    device.send("wait ready\nplace " + ocrData("en_print_turnscrew_p85.png") + "\n");
    ASSERT_TRUE(device.waitKind("first_word", 60000)) << device.errors().toStdString();

    // Pause: the reading stops; nothing new is handed to the engine.
    device.send("button tap 0x01\nsleep 500\n");
    waitFor([] { return false; }, 800);
    const size_t paused = device.transcript().size();
    waitFor([] { return false; }, 2500);
    EXPECT_EQ(device.transcript().size(), paused) << "speech went on while paused";

    // Sentence navigation from the keypad: next unit (sentence), then forward by it.
    device.send("key tap 3\n");
    ASSERT_TRUE(device.waitKey("NAVIGATION_BY_SENTENCE", 10000));
    device.send("sleep 1500\nkey tap 5\n");
    ASSERT_TRUE(device.waitKind("unit", 10000));
    QString unit;
    for (const auto& o : device.transcript())
        if (o["kind"].toString() == "unit")
            unit = o["text"].toString();
    EXPECT_GT(orderedWordRecall(unit, trueText("en_print_turnscrew_p85.gt.txt")) * words(trueText("en_print_turnscrew_p85.gt.txt")).size(),
              0.6 * words(unit).size())
        << "the sentence is not from the page: " << unit.toStdString();

    // Resume by the button: reading goes on with new stretches.
    const size_t before = device.transcript().size();
    device.send("sleep 1500\nbutton tap 0x01\n");
    EXPECT_TRUE(device.waitKind("stretch", 15000, before));

    // Help mode: hold the help key, ask for key 8, let go.
    device.send("key down 6\nsleep 1800\nkey tap 8\nsleep 300\nkey up 6\n");
    EXPECT_TRUE(device.waitKey("BUTTON_HELP", 10000));
    EXPECT_TRUE(device.waitKey("BUTTON_SPELL", 10000));
    device.send("quit\n");
    EXPECT_TRUE(device.waitExit(30000));
}

TEST_F(Simulation, QrCodeOnFirstStartWritesTheVoices)
{
    std::remove(root("/home/pi/voices.xml").c_str());
    Device device(root);
    device.start();
    // Voices from a QR code are the second engine's; both of these exist.
    device.send("sleep 1000\nqr eng Sally 1;eng Alan 0\n");
    // The program ends itself after writing the file; the update daemon would start it again.
    ASSERT_TRUE(device.waitExit(60000)) << device.errors().toStdString();
    const std::string xml = root.readFile("/home/pi/voices.xml");
    const size_t sally = xml.find(">Sally<"), alan = xml.find(">Alan<");
    ASSERT_NE(sally, std::string::npos) << xml;
    ASSERT_NE(alan, std::string::npos) << xml;
    EXPECT_LT(sally, alan);
    EXPECT_LT(xml.find("enabled=\"true\""), sally) << xml;
    EXPECT_LT(xml.find("enabled=\"false\""), alan) << xml;
    EXPECT_NE(xml.find("language=\"eng\""), std::string::npos) << xml;
}

namespace {

// A PNG whose header announces a size; the pixels are never there.
QByteArray pngHeader(quint32 width, quint32 height)
{
    auto be32 = [](quint32 v) {
        const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        return QByteArray(b, 4);
    };
    QByteArray ihdr = "IHDR" + be32(width) + be32(height) + QByteArray("\x08\x00\x00\x00\x00", 5);
    const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(ihdr.constData()), uInt(ihdr.size())));
    // An empty first data chunk: the header is all a reader looks at for the size.
    const QByteArray idat = "IDAT";
    const quint32 idatCrc = quint32(crc32(0, reinterpret_cast<const Bytef*>(idat.constData()), 4));
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(crc) + be32(0) + idat + be32(idatCrc);
}

} // namespace

TEST_F(Simulation, BadControlInputIsAnsweredAndTheDeviceGoesOn)
{
    const QString dir = QString::fromStdString(root.root());
    QFile big(dir + "/huge.png");
    big.open(QIODevice::WriteOnly);
    big.write(pngHeader(20000, 20000));
    big.close();
    QFile text(dir + "/notes.png");
    text.open(QIODevice::WriteOnly);
    text.write("just some text, not an image\n");
    text.close();

    Device device(root);
    device.start();
    QString storm;
    // Every button and key at once, many times a second.
    for (int i = 0; i < 20; ++i) {
        storm += "button down 0xFF\nkey down 1\nkey down 2\nkey down 3\nkey down 6\nkey down 7\nkey down 9\n";
        storm += "button up 0xDF\nkey up 1\nkey up 2\nkey up 3\nkey up 6\nkey up 7\nkey up 9\nsleep 10\n";
    }
    device.send("fly to the moon\nbutton down\nkey\nplace\nplace " + dir + "/missing.png\nplace " + dir + "/notes.png\n" +
                "place " + dir + "/huge.png\n" + QString(10 * 1024, 'z') + "\n" + storm + "arm open\n");
    // The keypad link carries 50 frames a second: let the storm's keys drain first.
    device.send("sleep 9000\nwait idle\nread " + ocrData("fr_cam_histgeo_122536.jpg") + "\nquit\n");
    ASSERT_TRUE(device.waitExit(180000)) << device.errors().toStdString();
    EXPECT_EQ(device.exitCode(), 0);
    const QString err = device.errors();
    for (const char* expected : {"unknown command \"fly\"", "needs a button mask", "key needs down, up or tap",
                                 "place needs a file name", "no such file", "not an image", "page image too large",
                                 "line too long"})
        EXPECT_TRUE(err.contains(expected)) << expected;
    // After all that the page is still read to its end.
    EXPECT_TRUE(device.spokenKey("END_OF_TEXT"));
}
