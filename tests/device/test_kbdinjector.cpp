// The virtual keyboard's event sequences on a recording descriptor, its
// device record, and the fallback into the program's own window.
#include "kbdinputinjector.h"
#include "testsupport.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <unistd.h>
#include <vector>

namespace {

// Only type, code and value are compared; the timestamp is checked separately in events().
struct Ev
{
    int type, code, value;
    bool operator==(const Ev& o) const { return type == o.type && code == o.code && value == o.value; }
};

// Lets gtest print mismatched event lists as readable triples.
std::ostream& operator<<(std::ostream& os, const Ev& e)
{
    return os << "(" << e.type << "," << e.code << "," << e.value << ")";
}

// A pipe stands in for the uinput descriptor and keeps what was written.
class Recording
{
public:
    // O_NONBLOCK makes read return -1 once the pipe is drained, so events() stops instead of
    // blocking.
    Recording() { EXPECT_EQ(pipe2(m_fds, O_NONBLOCK), 0); }
    // Only the read end is closed here; tests that never hand the write end to an injector close
    // it themselves.
    ~Recording() { close(m_fds[0]); }
    // Handed to the injector, which closes it.
    int writeEnd() const { return m_fds[1]; }
    std::vector<Ev> events()
    {
        std::vector<Ev> out;
        input_event ev;
        // Reading stops on a short read or an empty pipe, so a partial event is dropped.
        while (read(m_fds[0], &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev)) {
            // The injector must write zero timestamps.
            EXPECT_EQ(ev.time.tv_sec, 0);
            EXPECT_EQ(ev.time.tv_usec, 0);
            out.push_back({ev.type, ev.code, ev.value});
        }
        return out;
    }

private:
    int m_fds[2] = {-1, -1};
};

const Ev kSync{EV_SYN, SYN_REPORT, 0};

TEST(KbdInputInjector, OneKeyPressIsDownSyncUpSync)
{
    // Linux key codes for Enter, Up, Down, Left, Right and Esc; each must give press, sync,
    // release, sync.
    for (int code : {28, 103, 108, 105, 106, 1}) {
        Recording rec;
        KbdInputInjector injector(rec.writeEnd());
        EXPECT_GT(injector.sendKeyEvent(code), 0);
        const std::vector<Ev> expected{{EV_KEY, code, 1}, kSync, {EV_KEY, code, 0}, kSync};
        EXPECT_EQ(rec.events(), expected) << code;
    }
}

TEST(KbdInputInjector, CodeZeroGetsASyncBeforeEachKeyEvent)
{
    Recording rec;
    KbdInputInjector injector(rec.writeEnd());
    // For code 0 a sync is also written before each key event, giving six events instead of four.
    injector.sendKeyEvent(0);
    const std::vector<Ev> expected{kSync, {EV_KEY, 0, 1}, kSync, kSync, {EV_KEY, 0, 0}, kSync};
    EXPECT_EQ(rec.events(), expected);
}

TEST(KbdInputInjector, ValueTwoIsAPressAndARelease)
{
    Recording rec;
    // The static writer takes the descriptor directly; value 2 expands into a press and a release,
    // each followed by a sync.
    KbdInputInjector::intSendEvent(rec.writeEnd(), EV_KEY, 30, 2);
    const std::vector<Ev> expected{{EV_KEY, 30, 1}, kSync, {EV_KEY, 30, 0}, kSync};
    EXPECT_EQ(rec.events(), expected);
    close(rec.writeEnd());
}

TEST(KbdInputInjector, NoDeviceWritesNothing)
{
    Recording rec;
    // Invalid and standard descriptors are passed; the test checks only that nothing crashes and
    // the recording pipe gets nothing.
    for (int fd : {-1, 0, 1, 2})
        KbdInputInjector::intSendEvent(fd, EV_KEY, 28, 1);
    KbdInputInjector injector(-1);
    // With the window fallback off and no device, sending fails with -1.
    injector.setWindowFallback(false);
    EXPECT_EQ(injector.sendKeyEvent(28), -1);
    EXPECT_FALSE(injector.hasDevice());
    EXPECT_TRUE(rec.events().empty());
    close(rec.writeEnd());
}

TEST(KbdInputInjector, DeviceRecordOnAFileThatIsNoUinput)
{
    nelvo::test::TempDir dir;
    const std::string file = dir.path() + "/uinput";
    // An empty regular file accepts the device record but is not a uinput device.
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    // The record is written, then creating the device fails: no descriptor.
    EXPECT_EQ(KbdInputInjector::create_virtual_device(file.c_str(), true, 0), -1);
    std::FILE* f = std::fopen(file.c_str(), "rb");
    ASSERT_TRUE(f);
    uinput_user_dev dev{};
    // The read below depends on the record being exactly this size.
    ASSERT_EQ(sizeof dev, 1116u);
    ASSERT_EQ(std::fread(&dev, 1, sizeof dev, f), sizeof dev);
    std::fclose(f);
    EXPECT_STREQ(dev.name, "KeyInjector Input");
    EXPECT_EQ(dev.id.bustype, BUS_HOST);
    EXPECT_EQ(dev.id.vendor, 1);
    EXPECT_EQ(dev.id.product, 2);
    EXPECT_EQ(dev.id.version, 1);
    EXPECT_EQ(dev.ff_effects_max, 0u);
    // A path that does not exist fails with -1.
    EXPECT_EQ(KbdInputInjector::create_virtual_device((dir.path() + "/missing").c_str(), true, 0), -1);
}

TEST(KbdInputInjector, WithoutUinputNoPermissionChangeIsTried)
{
    nelvo::test::TempRoot root;
    nelvo::test::FakeTools tools;
    // The default constructor looks for uinput itself; with none present it must not run any sudo
    // command.
    KbdInputInjector injector;
    EXPECT_FALSE(injector.hasDevice());
    EXPECT_TRUE(tools.commandsOf("sudo").empty());
}

class KeyWidget : public QWidget
{
public:
    std::vector<std::pair<int, bool>> keys;

protected:
    void keyPressEvent(QKeyEvent* e) override { keys.emplace_back(e->key(), true); }
    void keyReleaseEvent(QKeyEvent* e) override { keys.emplace_back(e->key(), false); }
};

TEST(KbdInputInjector, WithoutUinputKeysReachTheFocusedWindow)
{
    KeyWidget widget;
    widget.setFocusPolicy(Qt::StrongFocus);
    widget.show();
    widget.activateWindow();
    widget.setFocus();
    // The fallback delivers keys to the focused widget, so focus must be settled first.
    ASSERT_TRUE(nelvo::test::waitFor([&] { return QApplication::focusWidget() == &widget; }, 2000));

    KbdInputInjector injector(-1);
    const std::pair<int, int> cases[] = {{28, Qt::Key_Return}, {103, Qt::Key_Up},    {108, Qt::Key_Down},
                                         {105, Qt::Key_Left},  {106, Qt::Key_Right}, {1, Qt::Key_Escape}};
    std::vector<std::pair<int, bool>> expected;
    for (const auto& [code, key] : cases) {
        // Without a device the fallback is on by default, so each send still succeeds.
        EXPECT_GT(injector.sendKeyEvent(code), 0) << code;
        expected.emplace_back(key, true);
        expected.emplace_back(key, false);
    }
    // Key events reach the widget asynchronously, so the test waits for all of them.
    ASSERT_TRUE(nelvo::test::waitFor([&] { return widget.keys.size() >= expected.size(); }, 2000));
    EXPECT_EQ(widget.keys, expected);
    // A code with no Qt key goes nowhere.
    EXPECT_EQ(injector.sendKeyEvent(240), -1);
}

} // namespace
