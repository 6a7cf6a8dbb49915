// Pure pieces of the speech output: escape mapping, the ring, the file
// writers' formats, eSpeak NG's positions turned into words, its data folder.
#include "espeaktext.h"
#include "espeaktts.h"
#include "positionmapper.h"
#include "testsupport.h"
#include "ttsaudiolayer.h"

#include <QString>
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

// Declared in Qt's namespace so googletest finds it by argument lookup and prints QStrings as
// quoted text in failure messages.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

// spellOn is 11 characters long and spellOff is 12, as the mapper test asserts.
const QString kEsc = QString(QChar(0x1B));
QString spellOn()
{
    return kEsc + QStringLiteral("\\tn=spell\\");
}
QString spellOff()
{
    return kEsc + QStringLiteral("\\tn=normal\\");
}

// ---------------------------------------------------------------- PositionMapper

TEST(PositionMapper, TextWithoutEscapesMapsToItself)
{
    // Without ESC nothing is recorded, and every position maps to itself, even past the end of the
    // text.
    PositionMapper m;
    m.setText(QStringLiteral("Plain text, no escapes \\ here."));
    EXPECT_TRUE(m.m_escapes.isEmpty());
    for (int p : {0, 1, 5, 29, 100})
        EXPECT_EQ(m.position(p), p);
}

TEST(PositionMapper, SpellEscapesAroundDigits)
{
    const QString text = spellOn() + "12345" + spellOff() + " a";
    ASSERT_EQ(spellOn().size(), 11);
    ASSERT_EQ(spellOff().size(), 12);
    PositionMapper m;
    m.setText(text);
    // Each pair reads as (engine offset just after a sequence, characters removed up to there).
    // The first sequence ends at 11 having removed 11. The second spans 16 to 27, ending at 28
    // with 11 + 12 = 23 removed.
    ASSERT_EQ(m.m_escapes.size(), 2);
    EXPECT_EQ(m.m_escapes[0], std::make_pair(11, 11));
    EXPECT_EQ(m.m_escapes[1], std::make_pair(28, 23));
    struct Case
    {
        int engine;
        int plain;
    };
    // A position subtracts the total of the last sequence ending at or before it. For example, 15
    // − 11 = 4 and 29 − 23 = 6, while 20 lies inside the second sequence and gets 20 − 11 = 9.
    for (const Case& c : {Case{11, 0}, Case{15, 4}, Case{29, 6}, Case{28, 5},
                          // inside the first sequence: nothing before it
                          Case{3, 3}, Case{0, 0},
                          // inside the second: only the first counts
                          Case{20, 9}})
        EXPECT_EQ(m.position(c.engine), c.plain) << "engine position " << c.engine;
    // Engine offset 29 holds "a", which sits at plain position 6 in "12345 a".
    EXPECT_EQ(text.mid(29, 1), QStringLiteral("a"));
}

TEST(PositionMapper, RebuildsForEachText)
{
    PositionMapper m;
    m.setText("x" + spellOn() + "1");
    // The '1' sits at engine 12 (1 + 11) and maps to 1. A new text without escapes must drop the
    // old table, so 12 maps to 12 again.
    EXPECT_EQ(m.position(12), 1);
    m.setText(QStringLiteral("no escapes"));
    EXPECT_EQ(m.position(12), 12);
    // An ESC without its closing backslash is no sequence.
    m.setText(kEsc + QStringLiteral("\\tn=spell 123"));
    EXPECT_TRUE(m.m_escapes.isEmpty());
}

// ---------------------------------------------------------------- CircularBuffer

class Ring : public ::testing::Test
{
protected:
    // Reads go through QIODevice, so the ring is opened for reading. Append writes directly and
    // needs no write mode.
    static constexpr qint64 kCap = 64;
    CircularBuffer ring{nullptr, kCap};
    void SetUp() override { ASSERT_TRUE(ring.open(QIODevice::ReadOnly)); }
    static std::vector<char> bytes(int n, char first)
    {
        std::vector<char> v(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            v[size_t(i)] = char(first + i);
        return v;
    }
};

TEST_F(Ring, AppendWrapsAroundTheEnd)
{
    // Read at 30, write at 60: 30 bytes unread. Ten bytes put 4 at 60–63 and 6 at 0–5, leaving
    // writePos 6 and 40 unread.
    ring.setPositions(30, kCap - 4);
    const auto in = bytes(10, 'a');
    EXPECT_EQ(ring.Append(in.data(), 10), 10);
    EXPECT_EQ(ring.writePos(), 6);
    EXPECT_EQ(ring.unread(), kCap - 4 - 30 + 10);
    // Read everything back: the last 10 are the appended bytes, in order.
    std::vector<char> out(size_t(ring.unread()));
    EXPECT_EQ(ring.read(out.data(), qint64(out.size())), qint64(out.size()));
    EXPECT_EQ(std::memcmp(out.data() + out.size() - 10, in.data(), 10), 0);
    EXPECT_EQ(ring.unread(), 0);
}

TEST_F(Ring, ReadAcrossTheEndReturnsBothPiecesInOneCall)
{
    // Read and write both at 61 means empty. Seven bytes wrap to write position 4, and one read
    // returns all seven in order.
    ring.setPositions(kCap - 3, kCap - 3);
    const auto in = bytes(7, '0');
    ASSERT_EQ(ring.Append(in.data(), 7), 7);
    char out[16] = {};
    EXPECT_EQ(ring.read(out, sizeof out), 7);
    EXPECT_EQ(std::memcmp(out, in.data(), 7), 0);
    EXPECT_EQ(ring.readPos(), 4);
    EXPECT_EQ(ring.read(out, sizeof out), 0);
}

TEST_F(Ring, WriterBehindReaderStoresOnlyWhatFits)
{
    // 64 − 20 + 10 = 54 unread. One slot always stays empty, so 64 − 1 − 54 = 9 bytes fit, and the
    // writer stops at 19, right behind the reader.
    ring.setPositions(20, 10); // 54 unread, 9 free
    ASSERT_EQ(ring.unread(), kCap - 20 + 10);
    const auto in = bytes(30, 'A');
    EXPECT_EQ(ring.Append(in.data(), 30), 9);
    EXPECT_EQ(ring.writePos(), 19);
    EXPECT_EQ(ring.unread(), kCap - 1);
    EXPECT_EQ(ring.Append(in.data(), 1), 0);
}

TEST_F(Ring, OverflowFromEmptyKeepsFullDistinctFromEmpty)
{
    const auto in = bytes(100, 'a');
    // 100 bytes into an empty ring store 63. Full then reads 63, distinct from empty, which has
    // equal positions.
    EXPECT_EQ(ring.Append(in.data(), 100), kCap - 1);
    EXPECT_EQ(ring.unread(), kCap - 1);
    EXPECT_EQ(ring.bytesAvailable(), kCap - 1);
    std::vector<char> out(200);
    EXPECT_EQ(ring.read(out.data(), 200), kCap - 1);
    EXPECT_EQ(std::memcmp(out.data(), in.data(), size_t(kCap - 1)), 0);
    // Many wraps keep every byte in order.
    std::vector<char> got;
    // 23-byte appends read back in 17-byte pieces cross the end of the 64-byte ring many times at
    // shifting offsets.
    for (int round = 0; round < 50; ++round) {
        const auto chunk = bytes(23, char('a' + round % 20));
        ASSERT_EQ(ring.Append(chunk.data(), 23), 23);
        char buf[17];
        qint64 n;
        while ((n = ring.read(buf, 17)) > 0)
            got.insert(got.end(), buf, buf + n);
        ASSERT_EQ(got.size(), size_t(23 * (round + 1)));
        ASSERT_EQ(std::memcmp(got.data() + 23 * round, chunk.data(), 23), 0);
    }
}

// Null data and zero or negative lengths store nothing. discard also resets both positions to 0.
TEST_F(Ring, BadArgumentsChangeNothing)
{
    const auto in = bytes(5, 'a');
    EXPECT_EQ(ring.Append(nullptr, 5), 0);
    EXPECT_EQ(ring.Append(in.data(), 0), 0);
    EXPECT_EQ(ring.Append(in.data(), -3), 0);
    char out[4];
    EXPECT_EQ(ring.read(out, 0), 0);
    EXPECT_EQ(ring.unread(), 0);
    ring.Append(in.data(), 5);
    ring.discard();
    EXPECT_EQ(ring.unread(), 0);
    EXPECT_EQ(ring.readPos(), 0);
    EXPECT_EQ(ring.writePos(), 0);
}

TEST(RingDefault, HasTheDeviceCapacity)
{
    CircularBuffer ring;
    // 40,000,000 bytes is about 15 minutes of mono 16-bit audio at 22050 Hz.
    EXPECT_EQ(ring.capacity(), 40000000);
}

// ---------------------------------------------------------------- file formats

quint32 le32(const QByteArray& b, int at)
{
    // Assembles a little-endian 32-bit field from four bytes, as WAV headers store them.
    return quint32(uchar(b[at])) | quint32(uchar(b[at + 1])) << 8 | quint32(uchar(b[at + 2])) << 16 |
           quint32(uchar(b[at + 3])) << 24;
}
quint16 le16(const QByteArray& b, int at)
{
    return quint16(uchar(b[at]) | uchar(b[at + 1]) << 8);
}

TEST(WavHeader, FieldsForMono16Bit)
{
    struct Case
    {
        int rate;
        quint32 n;
        quint32 byteRate;
    };
    // The byte rate is rate × 2 for mono 16-bit, for example 22050 → 44100. The RIFF size is the
    // data size plus the 36 header bytes after it, and n = 0 still gives a full header.
    for (const Case& c : {Case{22050, 1000, 44100}, Case{16000, 0, 32000}, Case{11025, 7, 22050}}) {
        const QByteArray h = nelvo::audiofile::wavHeader(c.rate, 16, 1, c.n);
        ASSERT_EQ(h.size(), 44);
        EXPECT_EQ(h.mid(0, 4), QByteArray("RIFF"));
        EXPECT_EQ(le32(h, 4), c.n + 36);
        EXPECT_EQ(h.mid(8, 8), QByteArray("WAVEfmt "));
        EXPECT_EQ(le32(h, 16), 16u);
        EXPECT_EQ(le16(h, 20), 1);
        EXPECT_EQ(le16(h, 22), 1);
        EXPECT_EQ(le32(h, 24), quint32(c.rate));
        EXPECT_EQ(le32(h, 28), c.byteRate);
        EXPECT_EQ(le16(h, 32), 2);
        EXPECT_EQ(le16(h, 34), 16);
        EXPECT_EQ(h.mid(36, 4), QByteArray("data"));
        EXPECT_EQ(le32(h, 40), c.n);
    }
}

// Records what the writer asks of the encoder.
class RecordingEncoder : public Mp3Encoder
{
public:
    std::vector<int> counts;
    std::vector<short> firstSamples;
    int flushes = 0;
    // Checks the writer offers at least kMp3OutBytes of output room. Records each call's sample
    // count and first sample, and emits one 'e' byte only for a non-empty call.
    int encode(const short* s, int count, unsigned char* out, int outSize) override
    {
        EXPECT_GE(outSize, nelvo::audiofile::kMp3OutBytes);
        counts.push_back(count);
        firstSamples.push_back(count > 0 ? s[0] : -1);
        out[0] = 'e';
        return count > 0 ? 1 : 0;
    }
    int flush(unsigned char* out, int) override
    {
        ++flushes;
        out[0] = 'f';
        return 1;
    }
};

TEST(Mp3Chunks, SplitIntoDeviceChunks)
{
    struct Case
    {
        int bytes;
        std::vector<int> counts;
    };
    // Samples are bytes / 2, cut into 4096-sample chunks. 20000 bytes give 10000 = 4096 + 4096 +
    // 1808 samples. 8193 bytes give one chunk plus a zero-sample call for the leftover byte, and 3
    // bytes give one sample.
    for (const Case& c : {Case{8193, {4096, 0}}, Case{8192, {4096}}, Case{20000, {4096, 4096, 1808}}, Case{3, {1}}}) {
        QByteArray pcm(c.bytes, '\0');
        // Each sample's value is its index, so a chunk's first sample reveals where it starts.
        for (int i = 0; i + 1 < c.bytes; i += 2) {
            const short v = short(i / 2);
            std::memcpy(pcm.data() + i, &v, 2);
        }
        RecordingEncoder enc;
        std::string written;
        EXPECT_TRUE(nelvo::audiofile::encodeMp3(pcm, enc, [&](const unsigned char* d, int n) {
            written.append(reinterpret_cast<const char*>(d), size_t(n));
            return true;
        }));
        EXPECT_EQ(enc.counts, c.counts) << c.bytes << " bytes";
        EXPECT_EQ(enc.flushes, 1);
        // Each chunk starts where the previous ended.
        for (size_t k = 0; k < enc.counts.size(); ++k)
            if (enc.counts[k] > 0) {
                EXPECT_EQ(enc.firstSamples[k], short(k * 4096));
            }
        // Empty encodes write nothing; the flush comes last.
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(written.back(), 'f');
        // Only non-empty chunks produce output bytes, so the count of 'e' matches the non-zero
        // counts.
        EXPECT_EQ(std::count(written.begin(), written.end(), 'e'),
                  std::count_if(c.counts.begin(), c.counts.end(), [](int n) { return n > 0; }));
    }
}

TEST(Mp3Chunks, WriteFailureIsReported)
{
    RecordingEncoder enc;
    // The sink returning false must make the whole encode report failure.
    EXPECT_FALSE(
        nelvo::audiofile::encodeMp3(QByteArray(100, '\0'), enc, [](const unsigned char*, int) { return false; }));
}

// ---------------------------------------------------------------- eSpeak text

struct Expect
{
    int espeakPos;
    QString word;
};

QString wordOf(const QString& text, const EspeakWord& w)
{
    return w.position < 0 ? QStringLiteral("<none>") : text.mid(w.position, w.length);
}

TEST(EspeakText, PositionsFromOneInCharacters)
{
    const QString plain = QStringLiteral("  Hello big world.");
    const EspeakText t(plain);
    EXPECT_EQ(t.text(), plain);
    // eSpeak positions count from 1: 3 is index 2, the 'H'. A position on a leading blank gives
    // the next word, and positions on the final '.' or past the end give the last word.
    for (const Expect& e : {Expect{3, "Hello"}, Expect{5, "Hello"}, Expect{9, "big"}, Expect{13, "world"},
                            Expect{1, "Hello"}, Expect{18, "world"}, Expect{99, "world"}})
        EXPECT_EQ(wordOf(plain, t.wordAt(e.espeakPos)), e.word) << e.espeakPos;
}

TEST(EspeakText, AccentsAndCharactersOutsideTheBasicPlane)
{
    const QString text = QStringLiteral("Élève à l'école. \U0001D11E clef, \"quoted\"");
    const EspeakText t(text);
    // eSpeak NG counts the clef (two UTF-16 units) as one character.
    for (const Expect& e : {Expect{1, "Élève"}, Expect{7, "à"}, Expect{9, "l'école"}, Expect{18, "\U0001D11E"},
                            Expect{20, "clef"}, Expect{26, "quoted"}})
        EXPECT_EQ(wordOf(text, t.wordAt(e.espeakPos)), e.word) << e.espeakPos;
    // The UTF-8 form decodes back to the exact input.
    EXPECT_EQ(QString::fromUtf8(t.utf8()), text);
}

TEST(EspeakText, SpellEscapesReadDigitByDigit)
{
    const QString text = QStringLiteral("Call ") + spellOn() + "12345" + spellOff() + QStringLiteral(" now.");
    const EspeakText t(text);
    // The escapes vanish and the digits are spaced apart. wordAt still answers with positions in
    // the escaped text, which PositionMapper turns into plain positions: eSpeak 7 is '1' at plain
    // 5.
    EXPECT_EQ(t.text(), QStringLiteral("Call  1 2 3 4 5   now."));
    EXPECT_FALSE(t.text().contains(kEsc));
    PositionMapper m;
    m.setText(text);
    const QString plain = QStringLiteral("Call 12345 now.");
    struct E2
    {
        int espeakPos;
        int plainPos;
        QString word;
    };
    for (const E2& e : {E2{1, 0, "Call"}, E2{7, 5, "1"}, E2{9, 6, "2"}, E2{15, 9, "5"}, E2{20, 11, "now"}}) {
        const EspeakWord w = t.wordAt(e.espeakPos);
        EXPECT_EQ(m.position(w.position), e.plainPos) << e.espeakPos;
        EXPECT_EQ(plain.mid(m.position(w.position), w.length), e.word) << e.espeakPos;
    }
}

TEST(EspeakText, NulControlsAndLoneSurrogatesBecomeBlanks)
{
    QString text = QStringLiteral("one");
    text += QChar(0);
    text += QStringLiteral("two");
    text += QChar(0xD800);
    text += QStringLiteral("three");
    text += kEsc;
    text += QStringLiteral("four");
    text += QChar(0xDC00);
    const EspeakText t(text);
    // A NUL, an ESC and each lone surrogate become one blank apiece. The length is unchanged, so
    // eSpeak positions still line up with the original text.
    EXPECT_EQ(t.text(), QStringLiteral("one two three four "));
    EXPECT_EQ(t.utf8(), QByteArray("one two three four "));
    for (const Expect& e : {Expect{1, "one"}, Expect{5, "two"}, Expect{9, "three"}, Expect{15, "four"}})
        EXPECT_EQ(wordOf(text, t.wordAt(e.espeakPos)), e.word) << e.espeakPos;
}

TEST(EspeakText, EmptyAndBlankTexts)
{
    // An empty or all-blank text has no word at any position.
    EXPECT_EQ(EspeakText(QString()).wordAt(1).position, -1);
    EXPECT_EQ(EspeakText(QStringLiteral("   ")).wordAt(2).position, -1);
    // Pure punctuation stays a word of its own rather than vanishing.
    const QString dash = QStringLiteral("a -- b");
    // eSpeak position 3 is index 2, the start of "--".
    EXPECT_EQ(wordOf(dash, EspeakText(dash).wordAt(3)), QStringLiteral("--"));
}

} // namespace

// ---------------------------------------------------------------- engine data

namespace {

TEST(EspeakData, HomeFolderWhenItHoldsTheDataElseTheSystemOne)
{
    nelvo::test::TempRoot root;
    // With no eSpeak data under the home folder, the path stays empty and the library's default is
    // used. Once the home folder holds phontab, the path is that folder with a trailing slash.
    EXPECT_TRUE(espeaktts::dataPath().isEmpty()) << "no data under the home folder: Debian's";
    root.writeFile("/home/pi/espeak-ng-data/phontab", "x");
    EXPECT_EQ(espeaktts::dataPath(), QByteArray((root.root() + "/home/pi/").c_str()));
}

} // namespace
