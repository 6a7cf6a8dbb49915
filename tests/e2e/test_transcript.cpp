/*
 * Checks the transcript that `Transcript` writes as one JSON object per line while a file is open.
 * The first test opens a transcript in a temporary directory and sends spoken reports, page
 * snapshots and first-word marks through it. It then reads the file back and checks page, kind,
 * time and optional fields line by line, along with the keys handed to `onSpoken`. The second test
 * pins the exact byte layout of `Transcript::line` and checks that a failed `open` reports an
 * error while later reports go on without a file.
 */
#include "simulationtranscript.h"
#include "testsupport.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <gtest/gtest.h>

using namespace nelvo::sim;

namespace {

// Splits the whole file on newlines and skips empty pieces, such as the one after the final
// newline. A line that fails to parse is only a non-fatal expectation and still adds an empty
// object, so the caller's count check stays meaningful.
std::vector<QJsonObject> readLines(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    std::vector<QJsonObject> out;
    for (const QByteArray& l : f.readAll().split('\n')) {
        if (l.isEmpty())
            continue;
        QJsonParseError err;
        const QJsonDocument d = QJsonDocument::fromJson(l, &err);
        EXPECT_EQ(err.error, QJsonParseError::NoError) << l.constData();
        out.push_back(d.object());
    }
    return out;
}

} // namespace

TEST(Transcript, LinesArePagedTimedAndValidJson)
{
    nelvo::test::TempDir dir;
    const QString path = QString::fromStdString(dir.path()) + "/t.jsonl";
    std::vector<QString> seen;
    {
        Transcript t;
        QString error;
        ASSERT_TRUE(t.open(path, error)) << error.toStdString();
        t.onSpoken = [&](SpokenKind, const QString&, const QString& key) { seen.push_back(key); };

        reportSpoken(SpokenKind::Message, "Place a document.", "PLACE_DOC");
        t.wordReported(); // before any page: still the first word of page 0
        // A snapshot moves to the next page and restarts the millisecond clock that later lines
        // are timed from.
        t.snapshot();
        // The 30 ms pause gives the first word of page 1 a time of at least 25 ms after the
        // snapshot.
        QThread::msleep(30);
        t.wordReported();
        t.wordReported(); // only once per page
        // Quotes, a backslash, a newline, a tab, accented letters and an emoji outside the basic
        // plane must all survive JSON escaping and come back unchanged.
        reportSpoken(SpokenKind::Stretch, "He said \"hi\"\\ then\nleft. Élève 😀\t.");
        reportSpoken(SpokenKind::Unit, "word");
        t.snapshot();
        reportSpoken(SpokenKind::Message, "End of text.", "END_OF_TEXT");
        // Two snapshots give page 2, and no word has been reported on it yet.
        EXPECT_EQ(t.page(), 2);
        EXPECT_FALSE(t.firstWordSeen());
    }
    // After the transcript is gone nobody listens any more.
    reportSpoken(SpokenKind::Message, "late", "LATE");

    const auto lines = readLines(path);
    // A null `text` or `key` means the field must be absent from that line, not merely empty.
    struct Want { int page; const char* kind; const char* text; const char* key; };
    const Want want[] = {
        {0, "message", "Place a document.", "PLACE_DOC"},
        {0, "first_word", nullptr, nullptr},
        {1, "first_word", nullptr, nullptr},
        {1, "stretch", "He said \"hi\"\\ then\nleft. Élève 😀\t.", nullptr},
        {1, "unit", "word", nullptr},
        {2, "message", "End of text.", "END_OF_TEXT"},
    };
    // Exactly six lines: the repeated `wordReported` on page 1 and the report after destruction
    // write nothing.
    ASSERT_EQ(lines.size(), std::size(want));
    for (size_t i = 0; i < lines.size(); ++i) {
        const QJsonObject& o = lines[i];
        EXPECT_EQ(o["page"].toInt(), want[i].page) << i;
        EXPECT_EQ(o["kind"].toString(), want[i].kind) << i;
        EXPECT_TRUE(o["ms"].isDouble()) << i;
        EXPECT_EQ(o.contains("text"), want[i].text != nullptr) << i;
        if (want[i].text) {
            EXPECT_EQ(o["text"].toString(), QString::fromUtf8(want[i].text)) << i;
        }
        EXPECT_EQ(o.contains("key"), want[i].key != nullptr) << i;
        if (want[i].key) {
            EXPECT_EQ(o["key"].toString(), want[i].key) << i;
        }
    }
    EXPECT_GE(lines[2]["ms"].toInt(), 25); // timed from the snapshot, not from the start
    // The page 2 message must come within a second of the page 1 line before it.
    EXPECT_LT(lines[5]["ms"].toInt(), lines[4]["ms"].toInt() + 1000);
    // Four entries for six lines: first-word marks never reach `onSpoken`, and reports without a
    // key pass an empty string.
    EXPECT_EQ(seen, (std::vector<QString>{"PLACE_DOC", "", "", "END_OF_TEXT"}));
}

TEST(Transcript, FieldOrderAndUnwritablePath)
{
    const QString text = "a";
    const QString key = "K";
    // Fields come in the order page, ms, kind, text, key, each as `"name": value` separated by `",
    // "`. A null text or key pointer leaves that field out entirely.
    EXPECT_EQ(Transcript::line(3, 17, "message", &text, &key),
              QByteArray("{\"page\": 3, \"ms\": 17, \"kind\": \"message\", \"text\": \"a\", \"key\": \"K\"}"));
    EXPECT_EQ(Transcript::line(0, 0, "first_word", nullptr, nullptr),
              QByteArray("{\"page\": 0, \"ms\": 0, \"kind\": \"first_word\"}"));

    Transcript t;
    QString error;
    // The directory does not exist, so `open` fails and must fill `error`.
    EXPECT_FALSE(t.open("/nonexistent-dir/x/t.jsonl", error));
    EXPECT_FALSE(error.isEmpty());
    reportSpoken(SpokenKind::Message, "no file, no crash"); // counted, not written
    QString none;
    // An empty path is accepted: `open` returns true.
    EXPECT_TRUE(Transcript().open("", none));
}
