/*
 * Checks the message catalogue loader and its lookups. The tests cover which element holds the
 * entries and how a missing language falls back. They also check that bad or missing files still
 * let GetString answer with the key itself.
 */
#include "translator.h"
#include "testsupport.h"

#include <gtest/gtest.h>

using nelvo::test::TempRoot;

TEST(Translator, LookupRules)
{
    TempRoot root;
    // The NelvoTranslate element is found past the declaration, a comment and an unrelated
    // element; Comments children are not texts.
    root.writeFile("/c.xml", "<?xml version=\"1.0\"?><!-- Nelvo --><Other/><NelvoTranslate>"
                             "<PLACE_DOC><eng>Place</eng><fra>Posez</fra></PLACE_DOC>"
                             "<ONLY_ENG><eng>English</eng></ONLY_ENG>"
                             "<NO_ENG><deu>Deutsch</deu></NO_ENG>"
                             "<COMMENTED><Comments>not this</Comments><eng>this</eng></COMMENTED>"
                             "<TWICE><eng>first</eng></TWICE><TWICE><eng>second</eng><fra>deuxieme</fra></TWICE>"
                             "<EMPTY><eng/></EMPTY>"
                             "<DUP><eng>one</eng><eng>two</eng></DUP>"
                             "</NelvoTranslate>");
    Translator t;
    EXPECT_EQ(t.language(), "eng");
    ASSERT_TRUE(t.Init(root("/c.xml")));
    struct Case { const char* lang; const char* key; const char* text; };
    // A missing language falls back to eng, and with no eng text the key itself comes back. For a
    // key given twice the first eng wins, yet the later entry still adds fra. For a repeated
    // language tag the first one wins. An empty element gives an empty string, and an unknown key
    // returns unchanged. Codes are case-sensitive, so FRA falls back to eng.
    const Case cases[] = {
        {"eng", "PLACE_DOC", "Place"},     {"fra", "PLACE_DOC", "Posez"},  {"fra", "ONLY_ENG", "English"},
        {"fra", "NO_ENG", "NO_ENG"},       {"deu", "NO_ENG", "Deutsch"},   {"eng", "COMMENTED", "this"},
        {"eng", "TWICE", "first"},         {"fra", "TWICE", "deuxieme"},   {"eng", "EMPTY", ""},
        {"eng", "DUP", "one"},             {"eng", "Pitch saved", "Pitch saved"}, {"FRA", "PLACE_DOC", "Place"},
    };
    for (const auto& c : cases) {
        t.SetLanguage(c.lang);
        EXPECT_EQ(t.GetString(c.key), c.text) << c.lang << " " << c.key;
    }
}

TEST(Translator, BadFilesGiveKeys)
{
    TempRoot root;
    std::string huge = "<NelvoTranslate>";
    for (int i = 0; huge.size() < 10 * 1024 * 1024; ++i)
        huge += "<K" + std::to_string(i) + "><eng>t</eng></K" + std::to_string(i) + ">";
    huge += "</NelvoTranslate>";
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "<NelvoX>";
    struct Case { std::string content; bool ok; };
    // An empty file, garbage, an unclosed root, a different root element and 5000 unclosed tags
    // all fail to load. More than 10 MiB of valid entries still loads.
    const Case cases[] = {{"", false}, {"garbage", false}, {"<NelvoTranslate><A><eng>x</eng>", false},
                          {"<Catalogue><A><eng>x</eng></A></Catalogue>", false}, {deep, false}, {huge, true}};
    for (const auto& c : cases) {
        root.writeFile("/c.xml", c.content);
        Translator t;
        EXPECT_EQ(t.Init(root("/c.xml")), c.ok) << c.content.substr(0, 40);
        // Whether Init succeeded or not, A is never a key here (the large file uses K0, K1, ...),
        // so the key itself comes back.
        EXPECT_EQ(t.GetString("A"), "A");
    }
    Translator missing;
    // A file that does not exist fails to load, and lookups still return the key.
    EXPECT_FALSE(missing.Init(root("/nothing.xml")));
    EXPECT_EQ(missing.GetString("PLACE_DOC"), "PLACE_DOC");
}
