// Platform services of the second speech engine, on private data folders.
#include "testsupport.h"
#include "vplatform.h"

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <unistd.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Nothing is reported on failure; tests see the effect through the platform.
void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

void makeDir(const std::string& path)
{
    mkdir(path.c_str(), 0755);
}

// Entries of a folder in the order the file system lists them.
std::vector<std::string> listed(const std::string& folder)
{
    // Order is whatever readdir gives, unsorted, with . and .. left out; a folder that cannot be
    // opened yields an empty list.
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Resource description for vplatform_GetInterfaces. folders holds c_str pointers into
// folderStrings and resources.folders points at folders, so a test that replaces a string must
// refresh its pointer too.
struct Platform
{
    VPLATFORM_INSTALL install{};
    std::vector<std::string> folderStrings;
    std::vector<const char*> folders;
    VPLATFORM_RESOURCES resources{};

    // The resources version and flags can be overridden, so tests can pass a wrong version or
    // VPLATFORM_RES_UNIQUE_IDS.
    explicit Platform(std::vector<std::string> dirs, uint32_t flags = 0, uint16_t version = VPLATFORM_RESOURCES_VERSION)
        : folderStrings(std::move(dirs))
    {
        for (const auto& f : folderStrings)
            folders.push_back(f.c_str());
        // The install version is always the current one; only the resources version varies between
        // tests.
        install.fmtVersion = VPLATFORM_INSTALL_VERSION;
        resources.fmtVersion = version;
        resources.folderCount = static_cast<uint16_t>(folders.size());
        resources.folders = folders.data();
        resources.flags = flags;
    }
    // Release also runs after a failed or never made open, and the tests rely on it being accepted
    // there.
    ~Platform() { vplatform_ReleaseInterfaces(&install); }
    VPLATFORM_RESULT open() { return vplatform_GetInterfaces(&install, &resources); }

    std::vector<std::pair<std::string, std::string>> files() const
    {
        std::vector<std::pair<std::string, std::string>> out;
        const char* id = nullptr;
        const char* path = nullptr;
        // vplatform_data_File returns false past the last entry, which ends the loop; the null
        // last argument skips the reference count.
        for (size_t i = 0; vplatform_data_File(install.pDataClass, i, &id, &path, nullptr); ++i)
            out.emplace_back(id, path);
        return out;
    }
};

// True when the record matches what the constructor set, only fmtVersion, so any pointer left
// behind by a failed open or a release shows up.
bool untouched(const VPLATFORM_INSTALL& in)
{
    VPLATFORM_INSTALL zero{};
    zero.fmtVersion = VPLATFORM_INSTALL_VERSION;
    return std::memcmp(&in, &zero, sizeof zero) == 0;
}

class VPlatform : public ::testing::Test
{
protected:
    nelvo::test::TempDir dir;
    // Path inside the per-test temporary folder.
    std::string d(const std::string& rel) const { return dir.path() + "/" + rel; }
};

TEST(VPlatformIds, BrokerIdFromFileName)
{
    // Broker ids drop folders (either slash), cut at the first dot, lowercase, and turn
    // underscores into slashes: "DEU_A.b.dat" gives "deu/a"; a name that is only ".dat" gives an
    // empty id; a name with neither dot nor underscore stays as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"ENU_Voice_22.dat", "enu/voice/22"},
        {"/opt/x/FRA_Anna_22.DAT", "fra/anna/22"},
        {"C:\\data\\DEU_A.b.dat", "deu/a"},
        {"plain", "plain"},
        {".dat", ""},
        {"mixed/Dir_Name\\Last_ONE.dat", "last/one"},
    };
    for (const auto& [name, id] : cases) {
        char out[64];
        ASSERT_EQ(vplatform_BrokerId(name, out, sizeof out), VPLATFORM_OK) << name;
        EXPECT_STREQ(out, id) << name;
    }
    // Four bytes cannot hold "enu/voice" and its terminator, so the size check fails; a null name
    // is reported before the size.
    char small[4];
    EXPECT_EQ(vplatform_BrokerId(nullptr, small, sizeof small), VPLATFORM_ERR_NULL_NAME);
    EXPECT_EQ(vplatform_BrokerId("ENU_Voice.dat", small, sizeof small), VPLATFORM_ERR_INVALID_ARG);
}

TEST_F(VPlatform, ResourcesOfAnotherVersionAreRefusedAndNothingIsFilled)
{
    // Each wrong resources version is refused before anything is written to install.
    for (uint16_t version : {uint16_t(0x0201), uint16_t(0x0100), uint16_t(0)}) {
        Platform p({dir.path()}, 0, version);
        EXPECT_EQ(p.open(), VPLATFORM_ERR_RESOURCES_VERSION);
        EXPECT_TRUE(untouched(p.install));
    }
    VPLATFORM_INSTALL install{};
    // Missing resources are an argument error; releasing a null record is accepted.
    EXPECT_EQ(vplatform_GetInterfaces(&install, nullptr), VPLATFORM_ERR_INVALID_ARG);
    EXPECT_EQ(vplatform_ReleaseInterfaces(nullptr), VPLATFORM_OK);
}

TEST_F(VPlatform, FillsEveryTableAndReleaseClearsThem)
{
    Platform p({dir.path()});
    ASSERT_EQ(p.open(), VPLATFORM_OK);
    // Heap, data stream, data class, thread and semaphore tables are filled; the handles, critical
    // section and log stay null for the caller to supply.
    const VPLATFORM_INSTALL& in = p.install;
    EXPECT_NE(in.pIHeap, nullptr);
    EXPECT_EQ(in.hHeap, nullptr);
    EXPECT_EQ(in.pICritSec, nullptr);
    EXPECT_EQ(in.hCritSec, nullptr);
    EXPECT_NE(in.pIDataStream, nullptr);
    EXPECT_EQ(in.hDataStream, nullptr);
    EXPECT_NE(in.pDataClass, nullptr);
    EXPECT_EQ(in.pILog, nullptr);
    EXPECT_EQ(in.hLog, nullptr);
    EXPECT_NE(in.pIThread, nullptr);
    EXPECT_NE(in.pISemaphore, nullptr);
    ASSERT_NE(in.pBrokerText, nullptr);
    // With no headers the broker text is an empty string, not null.
    EXPECT_STREQ(in.pBrokerText, "");

    // 4 × 8 = 32 bytes, so index 31 is the last byte and must be zero.
    void* mem = in.pIHeap->pfCalloc(nullptr, 4, 8);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(static_cast<char*>(mem)[31], 0);
    // Grows the block to 1000 bytes; the returned pointer replaces the old one before the free.
    mem = in.pIHeap->pfRealloc(nullptr, mem, 1000);
    ASSERT_NE(mem, nullptr);
    in.pIHeap->pfFree(nullptr, mem);

    // Release clears every table, back to the untouched state.
    EXPECT_EQ(vplatform_ReleaseInterfaces(&p.install), VPLATFORM_OK);
    EXPECT_TRUE(untouched(p.install));
}

TEST_F(VPlatform, BrokerTextIsKeptWhenTheCallerSetOne)
{
    Platform p({dir.path()});
    static const char kOwn[] = "[voice]\n";
    // The caller's own broker text must survive open as the same pointer.
    p.install.pBrokerText = kOwn;
    ASSERT_EQ(p.open(), VPLATFORM_OK);
    EXPECT_EQ(p.install.pBrokerText, kOwn);
    // The data class still keeps its own text, empty because the folder has no headers.
    EXPECT_STREQ(vplatform_data_BrokerText(p.install.pDataClass), "");
}

TEST_F(VPlatform, HeadersOfSubFoldersJoinInDirectoryOrderAndDataFilesGetBrokerIds)
{
    for (const char* sub : {"voice_a", "voice_b", "voice_c"}) {
        makeDir(d(sub));
        makeDir(d(std::string(sub) + "/deeper"));
    }
    writeFile(d("voice_a/a.hdr"), "[voice]\nname=A\n");
    writeFile(d("voice_b/B.HDR"), "[voice]\nname=B\n");
    writeFile(d("voice_c/deeper/c.hdr"), "[voice]\nname=C\n");
    // A file named only ".hdr" is not taken as a header, and other extensions are ignored.
    writeFile(d("voice_c/.hdr"), "too short a name\n");
    writeFile(d("voice_c/notes.txt"), "ignored\n");
    // Data files sit at different depths, and B's has an uppercase extension.
    writeFile(d("voice_a/ENU_A_22.dat"), "a data");
    writeFile(d("voice_b/deeper/ENU_B_22.DAT"), "b data");

    // Expected order: what the file system lists, folder by folder, depth first.
    std::string expectText;
    std::vector<std::string> expectIds;
    // Mirrors the platform's walk: depth first, in readdir order, appending each header's text and
    // each data file's id as it is met.
    std::function<void(const std::string&)> walk = [&](const std::string& folder) {
        for (const auto& name : listed(folder)) {
            const std::string path = folder + "/" + name;
            struct stat st {};
            stat(path.c_str(), &st);
            if (S_ISDIR(st.st_mode))
                walk(path);
            else if (name == "a.hdr" || name == "B.HDR" || name == "c.hdr")
                expectText += name == "a.hdr" ? "[voice]\nname=A\n" : name == "B.HDR" ? "[voice]\nname=B\n" : "[voice]\nname=C\n";
            else if (name == "ENU_A_22.dat" || name == "ENU_B_22.DAT")
                expectIds.push_back(name == "ENU_A_22.dat" ? "enu/a/22" : "enu/b/22");
        }
    };
    walk(dir.path());

    Platform p({dir.path()});
    ASSERT_EQ(p.open(), VPLATFORM_OK);
    // Header texts are joined directly, with no separator.
    EXPECT_EQ(std::string(p.install.pBrokerText), expectText);
    const auto files = p.files();
    ASSERT_EQ(files.size(), expectIds.size());
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(files[i].first, expectIds[i]);
    // The header two levels down, in voice_c/deeper, is included.
    EXPECT_NE(std::string(p.install.pBrokerText).find("name=C"), std::string::npos);
}

TEST_F(VPlatform, MissingOrEmptyFolderGivesNoEntriesWithoutError)
{
    makeDir(d("empty"));
    // One missing and one empty folder; neither is an error.
    Platform p({d("missing"), d("empty")});
    ASSERT_EQ(p.open(), VPLATFORM_OK);
    EXPECT_STREQ(p.install.pBrokerText, "");
    EXPECT_EQ(vplatform_data_FileCount(p.install.pDataClass), 0u);
}

TEST_F(VPlatform, SameBrokerIdTwice)
{
    makeDir(d("one"));
    makeDir(d("two"));
    // "ENU_X.dat" and "enu_x.dat" both give the id "enu/x".
    writeFile(d("one/ENU_X.dat"), "first");
    writeFile(d("two/enu_x.dat"), "second");

    { // plain mode: both listed, the first one found is opened
        Platform p({d("one"), d("two")});
        ASSERT_EQ(p.open(), VPLATFORM_OK);
        ASSERT_EQ(p.files().size(), 2u);
        void* s = nullptr;
        // Opening by id picks the file from the first folder.
        ASSERT_EQ(p.install.pIDataStream->pfOpen(p.install.pDataClass, nullptr, "enu/x", "rb", &s), VPLATFORM_OK);
        char buf[16] = {};
        // Read counts whole items: 16 one-byte items asked, 5 present.
        EXPECT_EQ(vplatform_datastream_Read(buf, 1, sizeof buf, s), 5);
        EXPECT_STREQ(buf, "first");
        EXPECT_EQ(vplatform_datastream_Close(s), VPLATFORM_OK);
    }
    { // unique mode: another path is refused and nothing stays filled
        Platform p({d("one"), d("two")}, VPLATFORM_RES_UNIQUE_IDS);
        // Two different paths for one id fail the whole open and leave install untouched.
        EXPECT_EQ(p.open(), VPLATFORM_ERR_DUPLICATE_ID);
        EXPECT_TRUE(untouched(p.install));
    }
    { // unique mode: the same file met twice only counts up
        // Both folders name the same file; the constructor's second string is replaced and its
        // pointer refreshed, since folders still holds the old c_str.
        Platform p({d("one"), d("one/")}, VPLATFORM_RES_UNIQUE_IDS);
        p.folderStrings[1] = d("one");
        p.folders[1] = p.folderStrings[1].c_str();
        ASSERT_EQ(p.open(), VPLATFORM_OK);
        uint32_t refs = 0;
        // Entry 0 counts two references, and only one entry is listed.
        ASSERT_TRUE(vplatform_data_File(p.install.pDataClass, 0, nullptr, nullptr, &refs));
        EXPECT_EQ(refs, 2u);
        EXPECT_EQ(p.files().size(), 1u);
    }
}

TEST_F(VPlatform, DataStreamsOpenBrokerIdsPathsAndAudio)
{
    writeFile(d("ENU_Voice_22.dat"), "0123456789");
    writeFile(d("sound.raw"), std::string("\x01\x02\x03\0\x05", 5));
    Platform p({dir.path()});
    ASSERT_EQ(p.open(), VPLATFORM_OK);
    VPLATFORM_DATACLASS* dc = p.install.pDataClass;
    void* s = nullptr;

    struct Case { std::string name; const char* mode; VPLATFORM_RESULT rc; };
    // Names are tried as broker id, as a path, as URLs and with the audio/raw: prefix; URLs fail
    // for want of a URL class, and the prefix only counts at the very start.
    const Case cases[] = {
        {"enu/voice/22", "rb", VPLATFORM_OK},
        {"enu/voice/23", "rb", VPLATFORM_ERR_NOT_FOUND},
        {d("ENU_Voice_22.dat"), "rb", VPLATFORM_OK},
        {d("nothing.dat"), "rb", VPLATFORM_ERR_OPEN},
        {"http://example.org/x.dat", "rb", VPLATFORM_ERR_NO_URL_CLASS},
        {"file://" + d("ENU_Voice_22.dat"), "rb", VPLATFORM_ERR_NO_URL_CLASS},
        {"audio/raw:" + d("sound.raw"), "rb", VPLATFORM_OK},
        {std::string(32, 'x') + "audio/raw:" + d("sound.raw"), "rb", VPLATFORM_ERR_INVALID_ARG},
        {"audio/raw:" + d("missing.raw"), "rb", VPLATFORM_ERR_OPEN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vplatform_datastream_Open(dc, nullptr, c.name.c_str(), c.mode, &s), c.rc) << c.name;
        if (c.rc == VPLATFORM_OK) {
            EXPECT_NE(s, nullptr);
            // Streams opened for reading refuse writes.
            EXPECT_EQ(vplatform_datastream_Write("x", 1, 1, s), VPLATFORM_ERR_NOT_SUPPORTED) << c.name;
            EXPECT_EQ(vplatform_datastream_Close(s), VPLATFORM_OK);
        }
    }
    // Each null argument is checked on its own.
    EXPECT_EQ(vplatform_datastream_Open(dc, nullptr, nullptr, "rb", &s), VPLATFORM_ERR_INVALID_ARG);
    EXPECT_EQ(vplatform_datastream_Open(nullptr, nullptr, "enu/voice/22", "rb", &s), VPLATFORM_ERR_INVALID_ARG);
    EXPECT_EQ(vplatform_datastream_Open(dc, nullptr, "enu/voice/22", nullptr, &s), VPLATFORM_ERR_INVALID_ARG);
    EXPECT_EQ(vplatform_datastream_Open(dc, nullptr, "enu/voice/22", "rb", nullptr), VPLATFORM_ERR_INVALID_ARG);

    // The audio copy holds the whole file, NUL bytes included.
    ASSERT_EQ(vplatform_datastream_Open(dc, nullptr, ("audio/raw:" + d("sound.raw")).c_str(), "rb", &s), VPLATFORM_OK);
    // The size is the whole file, 5 bytes, though byte 3 is zero.
    EXPECT_EQ(vplatform_datastream_GetSize(s), 5u);
    char audio[8] = {};
    EXPECT_EQ(vplatform_datastream_Read(audio, 1, 8, s), 5);
    EXPECT_EQ(audio[4], 5);
    vplatform_datastream_Close(s);
}

TEST_F(VPlatform, ReadSeekSizeAndWrite)
{
    writeFile(d("ENU_Voice_22.dat"), "0123456789");
    Platform p({dir.path()});
    ASSERT_EQ(p.open(), VPLATFORM_OK);
    void* s = nullptr;
    ASSERT_EQ(vplatform_datastream_Open(p.install.pDataClass, nullptr, "enu/voice/22", "rb", &s), VPLATFORM_OK);
    char b[4] = {};
    // Seek takes offset, origin and direction: origin 0 is the start, 1 the current position, 2
    // the end, and the last argument gives the sign; here 3 from the start.
    EXPECT_EQ(vplatform_datastream_Seek(s, 3, 0, 1), VPLATFORM_OK);
    EXPECT_EQ(vplatform_datastream_GetSize(s), 10u); // position kept
    // One item of two bytes, "34", which leaves the position at 5.
    EXPECT_EQ(vplatform_datastream_Read(b, 2, 1, s), 1);
    EXPECT_EQ(std::string(b, 2), "34");
    // Back 2 from 5 lands on 3.
    EXPECT_EQ(vplatform_datastream_Seek(s, 2, 1, -1), VPLATFORM_OK);
    EXPECT_EQ(vplatform_datastream_Read(b, 1, 1, s), 1);
    EXPECT_EQ(b[0], '3');
    // Back 1 from the end of 10 bytes lands on 9, so asking for 4 bytes gives 1.
    EXPECT_EQ(vplatform_datastream_Seek(s, 1, 2, -1), VPLATFORM_OK);
    EXPECT_EQ(vplatform_datastream_Read(b, 1, 4, s), 1);
    EXPECT_EQ(b[0], '9');
    // At the end Read returns 0, and Error stays OK because reaching the end is not an error.
    EXPECT_EQ(vplatform_datastream_Read(b, 1, 4, s), 0);
    EXPECT_EQ(vplatform_datastream_Error(s), VPLATFORM_OK);
    // A position before the start is refused, and origin 3 is none of the three.
    EXPECT_EQ(vplatform_datastream_Seek(s, -1, 0, 1), VPLATFORM_ERR_SEEK);
    EXPECT_EQ(vplatform_datastream_Seek(s, 0, 3, 1), VPLATFORM_ERR_INVALID_ARG);
    EXPECT_EQ(vplatform_datastream_Close(s), VPLATFORM_OK);

    // A mode other than reading makes a local stream that can be written.
    const std::string out = d("written.bin");
    // A "wb" mode on a path opens a local file.
    ASSERT_EQ(vplatform_datastream_Open(p.install.pDataClass, nullptr, out.c_str(), "wb", &s), VPLATFORM_OK);
    // Write counts items: 3 items of 2 bytes, six bytes in all.
    EXPECT_EQ(vplatform_datastream_Write("abcdef", 2, 3, s), 3u);
    EXPECT_EQ(vplatform_datastream_Close(s), VPLATFORM_OK);
    std::ifstream in(out, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcdef");

    // Null streams are errors, never crashes.
    EXPECT_EQ(vplatform_datastream_Read(b, 1, 1, nullptr), -1);
    EXPECT_EQ(vplatform_datastream_Seek(nullptr, 0, 0, 1), VPLATFORM_ERR_NULL_HANDLE);
    EXPECT_EQ(vplatform_datastream_GetSize(nullptr), 0u);
    EXPECT_EQ(vplatform_datastream_Error(nullptr), VPLATFORM_ERR_NULL_HANDLE);
    // Write on a null stream gives the same code as on a read-only stream.
    EXPECT_EQ(vplatform_datastream_Write("x", 1, 1, nullptr), VPLATFORM_ERR_NOT_SUPPORTED);
    EXPECT_EQ(vplatform_datastream_Close(nullptr), VPLATFORM_ERR_NULL_HANDLE);
}

TEST_F(VPlatform, ThreadsAndSemaphoresWorkTogether)
{
    struct Shared
    {
        // Opened with count 0, so each Acquire waits for one thread's Release.
        void* sem;
        std::atomic<int> done{0};
        unsigned long id = 0;
    } shared;
    ASSERT_EQ(vplatform_Semaphore_ObjOpen(nullptr, nullptr, 0, 10, &shared.sem), VPLATFORM_OK);
    // Captureless, so it converts to the plain function pointer vplatform_thread_Start takes;
    // state travels through the void* argument.
    auto entry = [](void* arg) {
        auto* s = static_cast<Shared*>(arg);
        vplatform_thread_GetCallingThreadId(nullptr, &s->id);
        vplatform_thread_SleepMs(nullptr, 5);
        s->done.fetch_add(1);
        vplatform_Semaphore_Release(s->sem);
    };
    void* threads[3] = {};
    for (void*& t : threads) {
        ASSERT_EQ(vplatform_thread_ObjOpen(nullptr, nullptr, &t), VPLATFORM_OK);
        ASSERT_EQ(vplatform_thread_Start(t, entry, &shared, 64 * 1024), VPLATFORM_OK);
    }
    // The three acquires return only after all three threads released, so done must be 3.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(vplatform_Semaphore_Acquire(shared.sem), VPLATFORM_OK);
    EXPECT_EQ(shared.done.load(), 3);
    for (void* t : threads) {
        EXPECT_EQ(vplatform_thread_Join(t), VPLATFORM_OK);
        EXPECT_EQ(vplatform_thread_Join(t), VPLATFORM_ERR_THREAD_JOIN); // nothing left to join
        EXPECT_EQ(vplatform_thread_ObjClose(t), VPLATFORM_OK);
    }
    unsigned long self = 0;
    EXPECT_EQ(vplatform_thread_GetCallingThreadId(nullptr, &self), VPLATFORM_OK);
    // The id a worker stored differs from the main thread's.
    EXPECT_NE(self, shared.id);
    EXPECT_EQ(vplatform_Semaphore_ObjClose(shared.sem), VPLATFORM_OK);

    // Closing the handle of a thread that was never joined does not wait for it;
    // the thread runs on by itself.
    void* t = nullptr;
    ASSERT_EQ(vplatform_thread_ObjOpen(nullptr, nullptr, &t), VPLATFORM_OK);
    // Static so the captureless lambda can reach it without a capture.
    static std::atomic<int> ran{0};
    ASSERT_EQ(vplatform_thread_Start(
                  t,
                  [](void*) {
                      vplatform_thread_SleepMs(nullptr, 20);
                      ran.store(1);
                  },
                  nullptr, 0),
              VPLATFORM_OK);
    EXPECT_EQ(vplatform_thread_ObjClose(t), VPLATFORM_OK);
    EXPECT_TRUE(nelvo::test::waitFor([] { return ran.load() == 1; }, 5000));
}

TEST_F(VPlatform, HandlesOfTheWrongKindOrNullAreRefused)
{
    void* thread = nullptr;
    void* sem = nullptr;
    ASSERT_EQ(vplatform_thread_ObjOpen(nullptr, nullptr, &thread), VPLATFORM_OK);
    ASSERT_EQ(vplatform_Semaphore_ObjOpen(nullptr, nullptr, 1, 1, &sem), VPLATFORM_OK);
    // Captureless as well, for the same function pointer.
    auto noop = [](void*) {};

    // A semaphore passed where a thread is wanted, and the reverse, is refused by kind.
    EXPECT_EQ(vplatform_thread_Start(sem, noop, nullptr, 0), VPLATFORM_ERR_HANDLE_KIND);
    EXPECT_EQ(vplatform_thread_Join(sem), VPLATFORM_ERR_HANDLE_KIND);
    EXPECT_EQ(vplatform_thread_ObjClose(sem), VPLATFORM_ERR_HANDLE_KIND);
    EXPECT_EQ(vplatform_Semaphore_Acquire(thread), VPLATFORM_ERR_HANDLE_KIND);
    EXPECT_EQ(vplatform_Semaphore_Release(thread), VPLATFORM_ERR_HANDLE_KIND);
    EXPECT_EQ(vplatform_Semaphore_ObjClose(thread), VPLATFORM_ERR_HANDLE_KIND);

    EXPECT_EQ(vplatform_thread_Start(nullptr, noop, nullptr, 0), VPLATFORM_ERR_NULL_HANDLE);
    EXPECT_EQ(vplatform_thread_Join(nullptr), VPLATFORM_ERR_NULL_HANDLE);
    EXPECT_EQ(vplatform_thread_ObjClose(nullptr), VPLATFORM_ERR_NULL_HANDLE);
    EXPECT_EQ(vplatform_Semaphore_Acquire(nullptr), VPLATFORM_ERR_NULL_HANDLE);
    EXPECT_EQ(vplatform_Semaphore_Release(nullptr), VPLATFORM_ERR_NULL_HANDLE);
    EXPECT_EQ(vplatform_Semaphore_ObjClose(nullptr), VPLATFORM_ERR_NULL_HANDLE);
    // A null entry function is refused.
    EXPECT_EQ(vplatform_thread_Start(thread, nullptr, nullptr, 0), VPLATFORM_ERR_INVALID_ARG);
    EXPECT_EQ(vplatform_thread_Join(thread), VPLATFORM_ERR_THREAD_JOIN); // never started
    EXPECT_EQ(vplatform_thread_ObjOpen(nullptr, nullptr, nullptr), VPLATFORM_ERR_INVALID_ARG);

    EXPECT_EQ(vplatform_Semaphore_Acquire(sem), VPLATFORM_OK); // initial count 1
    EXPECT_EQ(vplatform_Semaphore_Release(sem), VPLATFORM_OK);
    EXPECT_EQ(vplatform_thread_ObjClose(thread), VPLATFORM_OK);
    EXPECT_EQ(vplatform_Semaphore_ObjClose(sem), VPLATFORM_OK);
}

TEST_F(VPlatform, HeadersComeFromRegularFilesOnly)
{
    ASSERT_EQ(mkfifo(d("pipe.hdr").c_str(), 0644), 0); // opening it would block for ever
    // A folder named like a header cannot be read as one; the walk recurses into it instead.
    makeDir(d("odd.hdr"));
    writeFile(d("odd.hdr/inner.hdr"), "inner");
    // Non-text bytes are kept byte for byte: 12 bytes.
    writeFile(d("binary.hdr"), "\x01\xff\xfe\x80[voice]\x7f");
    writeFile(d("zero.hdr"), std::string("[voice]\0hidden", 14)); // would cut off every later header
    Platform p({dir.path()});
    ASSERT_EQ(p.open(), VPLATFORM_OK);
    const std::string text = p.install.pBrokerText;
    EXPECT_NE(text.find("inner"), std::string::npos);
    EXPECT_NE(text.find("\x01\xff\xfe\x80[voice]\x7f"), std::string::npos);
    // 5 bytes from inner plus 12 from binary.hdr: zero.hdr adds nothing, not even the part before
    // its zero, and the pipe adds nothing.
    EXPECT_EQ(text.size(), 5u + 12u);
    EXPECT_EQ(text.find("hidden"), std::string::npos);

    if (getuid() != 0) { // root reads anything
        writeFile(d("locked.hdr"), "secret");
        // No permissions at all, so opening the file fails.
        chmod(d("locked.hdr").c_str(), 0);
        Platform q({dir.path()});
        // One unreadable header fails the whole open and leaves install untouched.
        EXPECT_EQ(q.open(), VPLATFORM_ERR_READ);
        EXPECT_TRUE(untouched(q.install));
    }
}

} // namespace
