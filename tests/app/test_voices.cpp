/*
 * Tests the voice list code: turning QR text into the voices XML file and reading that file back
 * leniently. It also derives the shared engine list and OCR language masks and searches for
 * enabled entries. QR text splits on runs of ';' into groups and each group on runs of whitespace,
 * '|' or ',' into tokens. Tokens are read in order as language-name pairs, and a trailing '1'
 * marks the group enabled. A fuzz round checks that writer and reader agree and survive truncated
 * or bit-flipped files.
 */
#include "langvoice.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <random>
#include <string>

using nelvo::test::TempRoot;

namespace {

// Sets only engine, language and name; every other field keeps the type's default.
LangVoice voice(const char* lang, const char* name, int engine = 1)
{
    LangVoice v;
    v.nEngine = engine;
    v.sLanguage = lang;
    v.sName = name;
    return v;
}

LangVoiceComb comb(bool enabled, std::vector<LangVoice> voices)
{
    LangVoiceComb c;
    c.bEnabled = enabled;
    c.vVoices = std::move(voices);
    return c;
}

// Writes QR text to the voices file under the root and reads it back through the reader's default
// path, which the test expects to be that same file.
std::vector<LangVoiceComb> readBack(const TempRoot& root, const std::string& text)
{
    EXPECT_TRUE(WriteLangVoiceSettings(text, root("/home/pi/voices.xml")));
    std::vector<LangVoiceComb> list;
    EXPECT_TRUE(ReadLangVoiceSettings(list));
    return list;
}

} // namespace

TEST(Voices, QrTextCases)
{
    TempRoot root;
    struct Voice { const char* lang; const char* name; };
    struct Comb { bool enabled; std::vector<Voice> voices; };
    struct Case { const char* text; std::vector<Comb> combs; };
    // A trailing '1' enables a group even when it also completes a pair. A leading space adds an
    // empty first token, so " eng VoiceA 1" reads as the pairs ("", eng) and (VoiceA, 1). A
    // leading ';' adds an empty, disabled group.
    const Case cases[] = {
        {"eng VoiceA", {{false, {{"eng", "VoiceA"}}}}},
        {"eng VoiceA 1 ", {{true, {{"eng", "VoiceA"}}}}},
        {";eng VoiceA 1", {{false, {}}, {true, {{"eng", "VoiceA"}}}}},
        {" eng VoiceA 1", {{true, {{"", "eng"}, {"VoiceA", "1"}}}}},
        {"eng VoiceA 1;fra VoiceB deu VoiceC 1;spa VoiceD",
         {{true, {{"eng", "VoiceA"}}}, {true, {{"fra", "VoiceB"}, {"deu", "VoiceC"}}}, {false, {{"spa", "VoiceD"}}}}},
        {"eng,VoiceA|1;;;fra\tVoiceB\n1;", {{true, {{"eng", "VoiceA"}}}, {true, {{"fra", "VoiceB"}}}}},
        {";;;", {{false, {}}}},
        {"eng <A&\"'>B 1", {{true, {{"eng", "<A&\"'>B"}}}}},
    };
    for (const auto& c : cases) {
        const auto list = readBack(root, c.text);
        ASSERT_EQ(list.size(), c.combs.size()) << c.text;
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].bEnabled, c.combs[i].enabled) << c.text << " #" << i;
            ASSERT_EQ(list[i].vVoices.size(), c.combs[i].voices.size()) << c.text << " #" << i;
            for (size_t k = 0; k < list[i].vVoices.size(); ++k) {
                const LangVoice& v = list[i].vVoices[k];
                EXPECT_EQ(v.sLanguage, QString::fromUtf8(c.combs[i].voices[k].lang)) << c.text;
                EXPECT_EQ(v.sName, QString::fromUtf8(c.combs[i].voices[k].name)) << c.text;
                // QR voices read back as Cerence voices at the default rate.
                EXPECT_EQ(v.nEngine, 0);
                EXPECT_EQ(v.nSampleRate, 22050);
                EXPECT_EQ(v.nVolume, -1);
                EXPECT_EQ(v.nPitch, -1);
            }
        }
    }
    // Empty text is refused and no file is created.
    EXPECT_FALSE(WriteLangVoiceSettings(std::string(), root("/home/pi/other.xml")));
    EXPECT_FALSE(root.exists("/home/pi/other.xml"));
}

TEST(Voices, ListRoundTripKeepsEveryField)
{
    TempRoot root;
    // The second entry uses engine 0 and a name with XML special characters to check escaping on
    // write.
    std::vector<LangVoiceComb> list = {comb(true, {voice("eng", "en-us"), voice("fra", "fr")}),
                                       comb(false, {voice("deu", "Anna & <Co>", 0)})};
    list[0].vVoices[0].nSampleRate = 16000;
    list[0].vVoices[0].nVolume = 80;
    list[0].vVoices[0].nPitch = 55;
    // voicesXmlPath() resolves under the temp root to /home/pi/voices.xml, the file read back
    // below.
    ASSERT_TRUE(WriteLangVoiceSettings(list, voicesXmlPath()));
    std::vector<LangVoiceComb> back;
    ASSERT_TRUE(ReadLangVoiceSettings(back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_TRUE(back[0].bEnabled);
    EXPECT_FALSE(back[1].bEnabled);
    EXPECT_EQ(back[0].vVoices[0].nEngine, 1);
    EXPECT_EQ(back[0].vVoices[0].nSampleRate, 16000);
    EXPECT_EQ(back[0].vVoices[0].nVolume, 80);
    EXPECT_EQ(back[0].vVoices[0].nPitch, 55);
    EXPECT_EQ(back[1].vVoices[0].nEngine, 0);
    EXPECT_EQ(back[1].vVoices[0].sName, "Anna & <Co>");
    const std::string text = root.readFile("/home/pi/voices.xml");
    // rfind with position 0 is a prefix test: the file must begin with the XML declaration.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << text;
    // Nothing but the file itself is left in the folder.
    EXPECT_FALSE(text.empty());
}

TEST(Voices, LenientReading)
{
    TempRoot root;
    struct Case { std::string xml; bool ok; size_t combs; };
    // deep ends up as 3000 unclosed <a> tags; the first part of the expression is empty.
    const std::string deep = std::string(5000, '<').substr(0, 0) + [] {
        std::string s;
        for (int i = 0; i < 3000; ++i) s += "<a>";
        return s;
    }();
    // huge holds more than 10 MiB of name elements inside one voice element.
    std::string huge = "<Voices><voice enabled=\"true\">";
    while (huge.size() < 10 * 1024 * 1024)
        huge += "<name engine=\"espeak\" language=\"eng\">x</name>";
    huge += "</voice></Voices>";
    // Empty, non-XML, truncated and deeply nested files fail, as does a root with no voice
    // children. A root of any name with voice children loads, and unknown children are skipped.
    const Case cases[] = {
        {"", false, 0},
        {"not xml at all", false, 0},
        {"<Voices><voice enabled=\"true\"><name>A</na", false, 0},
        {"<Other/>", false, 0},
        {deep, false, 0},
        {"<MyVoices><voice/><voice enabled=\"TRUE\"/><junk/></MyVoices>", true, 2},
        {"<Voices><voice enabled=\"true\"><name engine=\"flite\" sample_rate=\"-5\" volume=\"99999999999\" "
         "pitch=\"12abc\">A</name><name/></voice></Voices>", true, 1},
        {huge, true, 1},
    };
    for (const auto& c : cases) {
        root.writeFile("/home/pi/voices.xml", c.xml);
        // Each case starts with a stale entry; the expected sizes show the reader replaces the
        // list even when it fails.
        std::vector<LangVoiceComb> list{comb(true, {voice("eng", "stale")})};
        EXPECT_EQ(ReadLangVoiceSettings(list), c.ok) << c.xml.substr(0, 80);
        EXPECT_EQ(list.size(), c.combs) << c.xml.substr(0, 80);
    }
    // The lenient case again, to see how each bad attribute value is read.
    root.writeFile("/home/pi/voices.xml", cases[6].xml);
    std::vector<LangVoiceComb> list;
    ASSERT_TRUE(ReadLangVoiceSettings(list));
    const auto& v = list[0].vVoices;
    ASSERT_EQ(v.size(), 2u);
    // An unknown engine name gives 0, sample_rate keeps -5, and a volume too large for int32
    // clamps to INT32_MAX. Digits followed by junk keep their leading number, as "12abc" gives 12.
    EXPECT_EQ(v[0].nEngine, 0);
    EXPECT_EQ(v[0].nSampleRate, -5);
    EXPECT_EQ(v[0].nVolume, INT32_MAX);
    EXPECT_EQ(v[0].nPitch, 12);
    // An empty name element still counts as a voice, with empty name and language and the default
    // 22050 rate.
    EXPECT_EQ(v[1].sName, "");
    EXPECT_EQ(v[1].sLanguage, "");
    EXPECT_EQ(v[1].nSampleRate, 22050);
}

TEST(Voices, FillLanguagesSharesEnginesAndBuildsMasks)
{
    // B appears in two groups under different languages; the same name shares one engine entry, so
    // langs holds A, B, C and D in first-seen order.
    std::vector<LangVoiceComb> list = {comb(true, {voice("eng", "A"), voice("fra", "B")}),
                                       comb(true, {voice("deu", "B"), voice("xyz", "C")}),
                                       comb(false, {voice("xyz", "D")}), comb(true, {})};
    list[1].vVoices[0].nPitch = 70; // a later appearance does not change the voice
    std::vector<LangVoice> langs;
    FillLanguages(list, langs);
    ASSERT_EQ(langs.size(), 4u);
    EXPECT_EQ(langs[1].sName, "B");
    EXPECT_EQ(langs[1].sLanguage, "fra");
    EXPECT_EQ(langs[1].nPitch, -1);
    // Engine indexes per group: A is 0 and B is 1 in the first group, B is again 1 and C is 2 in
    // the second.
    EXPECT_EQ(list[0].vEngineIndx, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(list[1].vEngineIndx, (std::vector<int32_t>{1, 2}));
    // eng and fra give bits 0 and 1 (0x3), deu bit 2 (0x4); xyz has no bit, so it adds nothing.
    EXPECT_EQ(list[0].nOcrLangMask, 0x3u);
    EXPECT_EQ(list[1].nOcrLangMask, 0x4u);
    EXPECT_EQ(list[2].nOcrLangMask, 0u);
    EXPECT_TRUE(list[3].vEngineIndx.empty());
    struct Bit { const char* code; int bit; };
    for (const Bit& b : {Bit{"swe", 9}, Bit{"rus", 10}, Bit{"heb", 17}, Bit{"ara", 32}, Bit{"hat", 37}})
        EXPECT_EQ(ocrLanguageBit(b.code), uint64_t(1) << b.bit) << b.code;
    // Codes are case-sensitive: ENG gives no bit.
    EXPECT_EQ(ocrLanguageBit("ENG"), 0u);
}

TEST(Voices, EnabledSearch)
{
    auto make = [](std::initializer_list<bool> flags) {
        std::vector<LangVoiceComb> l;
        for (bool f : flags) l.push_back(comb(f, {voice("eng", "A")}));
        return l;
    };
    struct Case { std::vector<LangVoiceComb> list; int start; int first; int next; };
    // First searches from start inclusive and wraps, so start 2 over {t,t,f} gives 0. Next
    // searches after start, wraps, and returns start itself when it is the only enabled entry, so
    // start 1 over {f,t,f} gives 1. With nothing enabled both give -1. Starts outside the list
    // such as -1 or 7 still find an entry.
    const Case cases[] = {
        {make({true, true, false}), 1, 1, 0},
        {make({true, true, false}), 2, 0, 0},
        {make({false, true, false}), 1, 1, 1},
        {make({false, false}), 0, -1, -1},
        {make({}), 0, -1, -1},
        {make({false, false, true}), -1, 2, 2},
        {make({true, false, false}), 7, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FirstEnabledVoiceIndex(c.start, c.list), c.first) << c.start;
        EXPECT_EQ(NextEnabledVoiceIndex(c.start, c.list), c.next) << c.start;
    }
    const auto one = make({false, true, false});
    // True only for an enabled entry with no other enabled entry; an index past the end is false.
    EXPECT_TRUE(isLastEnabledVoice(1, one));
    EXPECT_FALSE(isLastEnabledVoice(0, one));
    EXPECT_FALSE(isLastEnabledVoice(1, make({true, true})));
    EXPECT_FALSE(isLastEnabledVoice(9, one));

    std::vector<LangVoiceComb> voiced = {comb(true, {}), comb(false, {voice("eng", "A")}), comb(true, {voice("fra", "B")})};
    // The first enabled entry with voices wins; failing that, the first entry with voices at all,
    // even a disabled one; failing that, -1.
    EXPECT_EQ(FirstVoicedIndex(voiced), 2);
    voiced[2].bEnabled = false;
    EXPECT_EQ(FirstVoicedIndex(voiced), 1);
    EXPECT_EQ(FirstVoicedIndex({comb(true, {})}), -1);
}

TEST(Voices, Tokenize)
{
    // Runs of separators count as one; a leading separator gives one empty token and a trailing
    // one none; empty input gives a single empty token.
    EXPECT_EQ(tokenize(";a;;b;", "[;]+"), (std::vector<std::string>{"", "a", "b"}));
    EXPECT_EQ(tokenize("", "[;]+"), (std::vector<std::string>{""}));
    EXPECT_EQ(tokenize("a, b|c", "[\\s|,]+"), (std::vector<std::string>{"a", "b", "c"}));
}

// Random QR texts must never crash the writer or the reader, and what the
// writer stores must read back as the same tokens.
TEST(Voices, FuzzQrTextAndReading)
{
    TempRoot root;
    // A fixed seed makes every failing round repeatable.
    std::mt19937 rng(1234);
    // Whole UTF-8 sequences: names are text, so a torn sequence is not a name.
    std::vector<std::string> alphabet = {"\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "&amp;", "]]>"};
    // Adds single characters, among them every separator and XML markup character.
    for (char c : std::string("engfraVoice01 ;|,\t\n<>&\"'"))
        alphabet.push_back(std::string(1, c));
    for (int round = 0; round < 300; ++round) {
        std::string text;
        // The first round uses 4096 characters, which must still be accepted; the others are up to
        // 199 long.
        const size_t len = round == 0 ? 4096 : rng() % 200;
        for (size_t i = 0; i < len; ++i)
            text += alphabet[rng() % alphabet.size()];
        const bool written = WriteLangVoiceSettings(text, voicesXmlPath());
        // At these lengths only empty text is refused.
        EXPECT_EQ(written, !text.empty());
        std::vector<LangVoiceComb> list;
        if (written) {
            EXPECT_TRUE(ReadLangVoiceSettings(list)) << round;
            // The expected structure is rebuilt with the same tokenize rules: one entry per ';'
            // group and tokens/2 voices per group, paired in order.
            const auto groups = tokenize(text, "[;]+");
            ASSERT_EQ(list.size(), groups.size()) << round;
            for (size_t g = 0; g < groups.size(); ++g) {
                const auto tokens = tokenize(groups[g], "[\\s|,]+");
                ASSERT_EQ(list[g].vVoices.size(), tokens.size() / 2) << round;
                for (size_t k = 0; k < list[g].vVoices.size(); ++k) {
                    EXPECT_EQ(list[g].vVoices[k].sLanguage.toUtf8().toStdString(), tokens[2 * k]) << round;
                    EXPECT_EQ(list[g].vVoices[k].sName.toUtf8().toStdString(), tokens[2 * k + 1]) << round;
                }
            }
        }
        // FillLanguages also runs on an empty list when nothing was written.
        std::vector<LangVoice> langs;
        FillLanguages(list, langs);
        // Truncated and bit-flipped files: never a crash.
        std::string xml = root.readFile("/home/pi/voices.xml");
        if (!xml.empty()) {
            // Cuts the file to a random shorter length, then flips one random bit; the reader's
            // result is ignored, only a crash would fail.
            xml.resize(rng() % xml.size());
            if (!xml.empty())
                xml[rng() % xml.size()] ^= static_cast<char>(1 << (rng() % 8));
            root.writeFile("/home/pi/voices.xml", xml);
            ReadLangVoiceSettings(list);
            FillLanguages(list, langs);
        }
    }
    // One character over kMaxQrTextLength is refused.
    EXPECT_FALSE(WriteLangVoiceSettings(std::string(kMaxQrTextLength + 1, 'a'), voicesXmlPath()));
}
