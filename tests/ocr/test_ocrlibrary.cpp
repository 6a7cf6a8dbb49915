// libNelvoOcr through its plain functions, on real pages with real Tesseract.
#include "imageprep.h"
#include "nelvolanguages.h"
#include "nelvoocr.h"
#include "ocrtestutil.h"
#include "testsupport.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

using namespace nelvo::test;

namespace {

// Bits of the 64-bit mask taken by nelvo_proc_set_ocr_language; the table test checks that eng is
// bit 0, and these five together are the languages the setup installs.
constexpr std::uint64_t kEng = 1u << 0, kFra = 1u << 1, kDeu = 1u << 2, kIta = 1u << 3, kSpa = 1u << 4;

// Plain substring test on recognised text; an empty part always matches, because find returns 0
// for it.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Index of the first line holding part, or -1.
int lineWith(const std::vector<OcrLine>& lines, const std::string& part)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        if (contains(lines[i].text, part))
            return int(i);
    }
    return -1;
}

// One library instance serves the whole suite. SetUpTestSuite initialises it once with English
// alone, and SetUp restores English and multi-column reading and requires Idle before each test. A
// test that leaves another language, the forced single column or a running page behind therefore
// fails at the next SetUp.
class OcrLibrary : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_root = new TempRoot();
        const std::string data = (*s_root)("/opt/nelvo/Distrib");
        ASSERT_EQ(nelvo_proc_init(data.c_str(), kEng), 0);
        // The result of the wait is not checked here.
        nelvo_proc_wait_ready(60000);
    }
    static void TearDownTestSuite()
    {
        // The library is ended before s_root is deleted, so the directory it was initialised with
        // exists until it has shut down.
        nelvo_proc_end();
        delete s_root;
        s_root = nullptr;
    }
    void SetUp() override
    {
        ASSERT_EQ(nelvo_proc_set_ocr_language(kEng), 0);
        nelvo_proc_set_force_single_column(false);
        ASSERT_EQ(libraryStatus(), "Idle");
    }

    static TempRoot* s_root;
};
TempRoot* OcrLibrary::s_root = nullptr;

// phototest.tif: three lines, a blank, five lines.
void expectPhototest(const OcrRun& run, const std::string& what)
{
    // A run that did not finish stops the checks here, since its lines would be partial.
    ASSERT_TRUE(run.finished) << what;
    EXPECT_LE(characterErrorRate(joinedText(run.lines), readTrueText("en_scan_phototest")), 0.02) << what << "\n"
                                                                                                  << joinedText(run.lines);
    // Exactly eight lines, the page's three and five, so the loop below can address them by
    // position.
    ASSERT_EQ(run.lines.size(), 8u) << what << "\n" << joinedText(run.lines);
    for (size_t i = 1; i < run.lines.size(); ++i) {
        if (i == 3)
            EXPECT_NE(run.lines[i].paragraph, run.lines[i - 1].paragraph) << what << ": a paragraph begins at line 4";
        else
            EXPECT_EQ(run.lines[i].paragraph, run.lines[i - 1].paragraph) << what << ": line " << i + 1;
    }
    // Every caller runs with English alone set, so each line must carry eng.
    for (const OcrLine& l : run.lines)
        EXPECT_EQ(l.language, "eng") << what;
}

} // namespace

TEST_F(OcrLibrary, StatusVersionAndEmptyQueue)
{
    char version[kNelvoOcrVersionSize];
    // Filling with 'x' means a version written without its terminator leaves no NUL, so strnlen
    // returns the full size and fails the check below.
    std::memset(version, 'x', sizeof version);
    ASSERT_EQ(nelvo_proc_get_version(version), 0);
    const size_t len = strnlen(version, sizeof version);
    EXPECT_LT(len, sizeof version) << "version must be NUL-terminated inside 16 bytes";
    EXPECT_GT(len, 0u);
    OcrLineRecord record;
    // No page has been started, so the result queue is empty and get_result must return non-zero.
    EXPECT_NE(nelvo_proc_get_result(&record), 0);
    // Starting from true proves that the getter actually wrote the false.
    bool single = true;
    nelvo_proc_set_force_single_column(false);
    nelvo_proc_get_force_single_column(&single);
    EXPECT_FALSE(single);
    nelvo_proc_set_force_single_column(true);
    nelvo_proc_get_force_single_column(&single);
    EXPECT_TRUE(single);
    EXPECT_EQ(nelvo_proc_set_left_to_right(0), 0);
    EXPECT_EQ(nelvo_proc_set_left_to_right(1), 0);
}

TEST_F(OcrLibrary, LanguageMasksAreCheckedAgainstInstalledData)
{
    // The first language of the table whose data is not installed here.
    std::uint64_t missing = 0;
    const char* tessdata = "/usr/share/tesseract-ocr/5/tessdata";
    // The first table entry whose <tesseract>.traineddata is absent becomes a one-bit mask;
    // missing stays 0 when all files are present.
    for (const nelvo::OcrLanguage& l : nelvo::kOcrLanguages) {
        if (!std::filesystem::exists(std::string(tessdata) + "/" + std::string(l.tesseract) + ".traineddata")) {
            missing = std::uint64_t{1} << l.bit;
            break;
        }
    }
    struct Case {
        const char* name;
        std::uint64_t mask;
        bool accepted;
    };
    // A mask is refused when nothing it names has data, as with 0, bit 14 or the missing language
    // alone, yet accepted when English comes along.
    const Case cases[] = {
        {"English", kEng, true},
        {"the five installed by the setup", kEng | kFra | kDeu | kIta | kSpa, true},
        {"nothing", 0, false},
        {"a bit no language uses", std::uint64_t{1} << 14, false},
        {"only a language without data", missing, false},
        {"a language without data beside English", missing | kEng, true},
    };
    for (const Case& c : cases) {
        // With every language installed, missing is 0 and these two cases would only repeat
        // "nothing" and "English".
        if (missing == 0 && std::strstr(c.name, "without data"))
            continue; // every language is installed here
        EXPECT_EQ(nelvo_proc_set_ocr_language(c.mask) == 0, c.accepted) << c.name;
    }
    // A refused mask leaves the last good one in force.
    ASSERT_EQ(nelvo_proc_set_ocr_language(kEng), 0);
    // English is set first, so the page read after 0 is refused passes only if English survived
    // that refusal.
    ASSERT_NE(nelvo_proc_set_ocr_language(0), 0);
    expectPhototest(recognise(readTestPage("en_scan_phototest.tif")), "after a refused mask");
}

TEST_F(OcrLibrary, TableOfLanguagesMatchesTheDevice)
{
    // The bits the controller and the library must agree on.
    EXPECT_EQ(nelvo::ocrLanguageMask("eng"), 1u);
    EXPECT_EQ(nelvo::ocrLanguageMask("swe"), 1u << 9);
    EXPECT_EQ(nelvo::ocrLanguageMask("rus"), 1u << 10);
    EXPECT_EQ(nelvo::ocrLanguageMask("heb"), 1u << 17);
    EXPECT_EQ(nelvo::ocrLanguageMask("wel"), 1u << 18);
    EXPECT_EQ(nelvo::ocrLanguageMask("ice"), 1u << 26);
    EXPECT_EQ(nelvo::ocrLanguageMask("chn"), 1u << 29);
    // Bits above 31 need a 64-bit shift, because 1u << 32 would overflow an unsigned int.
    EXPECT_EQ(nelvo::ocrLanguageMask("ara"), std::uint64_t{1} << 32);
    EXPECT_EQ(nelvo::ocrLanguageMask("hat"), std::uint64_t{1} << 37);
    // Unknown codes give 0, and the lookup is case-sensitive.
    EXPECT_EQ(nelvo::ocrLanguageMask("xyz"), 0u);
    EXPECT_EQ(nelvo::ocrLanguageMask("ENG"), 0u);
    // These three languages have Tesseract data names that differ from the table's codes.
    EXPECT_EQ(nelvo::ocrLanguageByTesseract("cym")->code, "wel");
    EXPECT_EQ(nelvo::ocrLanguageByTesseract("isl")->code, "ice");
    EXPECT_EQ(nelvo::ocrLanguageByTesseract("chi_sim")->code, "chn");
    // Bits with no language, including 14, which the mask test uses as its refused bit, give
    // nullptr.
    for (int bit : {14, 15, 16, 19, 20, 21, 28, 38, 63})
        EXPECT_EQ(nelvo::ocrLanguageByBit(bit), nullptr) << bit;
}

TEST_F(OcrLibrary, ReadsPagesInOrderWithTheirParagraphs)
{
    // The same eight lines must come out for grey, camera mosaic, 16-bit grey, and the page turned
    // counter-clockwise by 90, 180 and 270 degrees.
    const cv::Mat page = readTestPage("en_scan_phototest.tif");
    expectPhototest(recognise(page), "grey scan");
    expectPhototest(recognise(rawMosaic(page)), "camera mosaic");
    cv::Mat wide;
    // Scaling by 257 spreads 0..255 over the full 16-bit range: 255 × 257 = 65535.
    page.convertTo(wide, CV_16U, 257);
    expectPhototest(recognise(wide), "16-bit grey");
    for (int turn : {90, 180, 270})
        expectPhototest(recognise(nelvo::ocr::rotateCounterClockwise(page, turn)), "turned " + std::to_string(turn));
}

TEST_F(OcrLibrary, ReleasesParagraphsBeforeThePageIsDone)
{
    const OcrRun run = recognise(rawMosaic(readTestPage("en_print_turnscrew_p85.png")));
    ASSERT_TRUE(run.finished);
    EXPECT_TRUE(run.lineBeforeIdle) << "the first lines must come out while the page is still being read";
    EXPECT_LE(characterErrorRate(joinedText(run.lines), readTrueText("en_print_turnscrew_p85")), 0.05)
        << joinedText(run.lines);
    // Paragraph numbers only ever move on, and the chapter heading stands alone.
    for (size_t i = 1; i < run.lines.size(); ++i)
        EXPECT_GE(run.lines[i].paragraph, run.lines[i - 1].paragraph);
    // The line after the heading must start a new paragraph and carry it on to the next line;
    // first must be above 0 so that first - 1 is a valid index.
    const int first = lineWith(run.lines, "IT was all very well");
    ASSERT_GT(first, 0) << joinedText(run.lines);
    EXPECT_NE(run.lines[first].paragraph, run.lines[first - 1].paragraph);
    EXPECT_EQ(run.lines[first].paragraph, run.lines[first + 1].paragraph);
}

TEST_F(OcrLibrary, FrenchPhotoLyingSidewaysIsReadAsFrench)
{
    ASSERT_EQ(nelvo_proc_set_ocr_language(kEng | kFra), 0);
    // Stored sideways (the phone's orientation tag is not applied).
    const OcrRun run = recognise(readTestPage("fr_cam_histgeo_122536.jpg"));
    ASSERT_TRUE(run.finished);
    const std::string text = joinedText(run.lines);
    EXPECT_LE(characterErrorRate(text, readTrueText("fr_cam_histgeo_122536")), 0.10) << text;
    EXPECT_LT(lineWith(run.lines, "Antique"), lineWith(run.lines, "démocratie")) << text;
    int french = 0, long_lines = 0;
    for (const OcrLine& l : run.lines) {
        // Lines under 25 bytes are left out of the count, and since the text is UTF-8, accented
        // letters count twice toward that length.
        if (l.text.size() < 25)
            continue;
        ++long_lines;
        french += l.language == "fra";
    }
    ASSERT_GT(long_lines, 3) << text;
    // At least 80% of the long lines must be French, checked in integers: with 10 long lines, 8
    // passes (80 ≥ 80) and 7 fails (70 < 80).
    EXPECT_GE(french * 10, long_lines * 8) << french << " of " << long_lines << " lines judged French\n" << text;
}

TEST_F(OcrLibrary, ColumnsAreReadOneAfterTheOtherUnlessForcedTogether)
{
    ASSERT_EQ(nelvo_proc_set_ocr_language(kEng | kDeu), 0);
    // Two columns: an English sample sheet and a German catalogue page.
    const cv::Mat left = readTestPage("en_scan_phototest.tif");
    cv::Mat right = cv::imread(testPagePath("de_scan_1887zuerich_p2.png"), cv::IMREAD_GRAYSCALE)(cv::Rect(80, 150, 1250, 1000)).clone();
    // Shrinks the crop to 55%, so 1250 × 1000 becomes about 688 × 550.
    cv::resize(right, right, cv::Size(), 0.55, 0.55, cv::INTER_AREA);
    cv::Mat leftGrey;
    // Both columns must be single-channel before they can be copied into the 8-bit page.
    if (left.channels() == 1)
        leftGrey = left;
    else
        cv::cvtColor(left, leftGrey, cv::COLOR_BGR2GRAY);
    // A white canvas with 40-pixel margins and an 80-pixel gutter: the left column sits at x 40
    // and the right at the left width + 120. That makes the width left + right + 160 and the
    // height the taller column + 80.
    cv::Mat page(std::max(leftGrey.rows, right.rows) + 80, leftGrey.cols + right.cols + 160, CV_8UC1, cv::Scalar(255));
    leftGrey.copyTo(page(cv::Rect(40, 40, leftGrey.cols, leftGrey.rows)));
    right.copyTo(page(cv::Rect(leftGrey.cols + 120, 40, right.cols, right.rows)));

    const OcrRun columns = recognise(page);
    ASSERT_TRUE(columns.finished);
    const int lastEnglish = lineWith(columns.lines, "brown dog jumped over the lazy fox.");
    const int firstGerman = lineWith(columns.lines, "Unterst");
    ASSERT_GE(lastEnglish, 0) << joinedText(columns.lines);
    ASSERT_GE(firstGerman, 0) << joinedText(columns.lines);
    EXPECT_LT(lastEnglish, firstGerman) << joinedText(columns.lines);
    // With the columns read apart, no line may hold words from both sides.
    for (const OcrLine& l : columns.lines)
        EXPECT_FALSE(contains(l.text, "test the") && contains(l.text, "ist ein")) << l.text;

    // A forced single column lets lines run across the gutter, so at least one line must join the
    // two sides; SetUp switches this back off for the next test.
    nelvo_proc_set_force_single_column(true);
    const OcrRun single = recognise(page);
    ASSERT_TRUE(single.finished);
    bool across = false;
    for (const OcrLine& l : single.lines)
        across = across || (contains(l.text, "quick brown") && contains(l.text, "Leitung"))
                 || (contains(l.text, "test the") && contains(l.text, "ist ein"));
    EXPECT_TRUE(across) << "one column reads straight across\n" << joinedText(single.lines);
}

TEST_F(OcrLibrary, CancelReturnsToIdleAtOnceAndDropsThePage)
{
    // The page is started directly, so the status can be read while it is still in progress.
    ASSERT_EQ(nelvo_proc_start_with_bayer(readTestPage("en_print_turnscrew_p85.png")), 0);
    EXPECT_EQ(libraryStatus(), "Ocring");
    // A second page while one is being read is refused; the first goes on.
    EXPECT_EQ(nelvo_proc_start_with_bayer(readTestPage("en_scan_phototest.tif")), NELVO_OCR_BUSY);
    EXPECT_EQ(libraryStatus(), "Ocring");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    nelvo_proc_cancel();
    // Cancel must already have reached Idle by the time it returns.
    EXPECT_EQ(libraryStatus(), "Idle");
    OcrLineRecord record;
    EXPECT_NE(nelvo_proc_get_result(&record), 0) << "lines of a cancelled page must not come out";
    nelvo_proc_cancel(); // harmless when idle
    EXPECT_EQ(libraryStatus(), "Idle");
    // The next page comes out alone, whatever the worker was still doing.
    const OcrRun next = recognise(readTestPage("en_scan_phototest.tif"));
    expectPhototest(next, "page after a cancel");
    EXPECT_EQ(lineWith(next.lines, "speaking"), -1);
}

TEST_F(OcrLibrary, BadImagesNeverCrashOrHang)
{
    cv::Mat noise(2464, 3280, CV_8UC1);
    cv::randu(noise, 0, 256);
    struct Case {
        const char* name;
        cv::Mat image;
        bool starts;
    };
    // Formats that are refused (empty, float, two-channel) must fail to start and leave the
    // library Idle. Every other image must start and finish, and every case except the noise must
    // give no lines.
    const Case cases[] = {
        {"empty", cv::Mat(), false},
        {"floating point", cv::Mat(100, 100, CV_32FC1, cv::Scalar(0.5)), false},
        {"two channels", cv::Mat(100, 100, CV_8UC2, cv::Scalar(0, 0)), false},
        {"1 x 1", cv::Mat(1, 1, CV_8UC1, cv::Scalar(0)), true},
        {"odd-sized mosaic", rawMosaic(cv::Mat(17, 13, CV_8UC3, cv::Scalar(200, 100, 50)))(cv::Rect(0, 0, 11, 15)), true},
        {"1 x 5000", cv::Mat(1, 5000, CV_8UC1, cv::Scalar(128)), true},
        {"black mosaic", cv::Mat(2464, 3280, CV_8UC1, cv::Scalar(0)), true},
        {"white mosaic", rawMosaic(cv::Mat(2464, 3280, CV_8UC3, cv::Scalar(255, 255, 255))), true},
        {"noise", noise, true},
    };
    for (const Case& c : cases) {
        const int rc = nelvo_proc_start_with_bayer(c.image);
        EXPECT_EQ(rc == 0, c.starts) << c.name << " code " << rc;
        if (rc != 0) {
            EXPECT_EQ(libraryStatus(), "Idle") << c.name;
            continue;
        }
        const OcrRun run = collectLines(120000);
        EXPECT_TRUE(run.finished) << c.name;
        // For noise, only finishing is required; any lines it yields are not checked.
        if (std::string(c.name) != "noise") {
            EXPECT_TRUE(run.lines.empty()) << c.name << ": " << joinedText(run.lines);
        }
    }
}
