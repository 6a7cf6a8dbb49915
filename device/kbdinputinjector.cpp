/*
 * Injects key presses either as events on a uinput virtual keyboard or, when no device could be
 * created, as Qt key events queued to the focused object or window. The constructor creates the
 * device. SendKey writes one key transition with a sync report through intSendEvent and kbd_emit,
 * and sendKeyEvent wraps a press and a release and reports whether anything was written. The kKeys
 * table maps Linux codes to Qt keys and text for the window path and for qtKeyForCode.
 */
#include "kbdinputinjector.h"

#include "paths.h"
#include "shell.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QWindow>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// One row per supported key: the Linux input code, the matching Qt key and the text a key event
// carries, empty where the key types nothing.
struct KeyName
{
    int code;
    int key;
    const char* text;
};

// Linux input codes that the menus and the service keys can use.
constexpr KeyName kKeys[] = {
    {KEY_ESC, Qt::Key_Escape, "\x1b"},
    {KEY_1, Qt::Key_1, "1"},
    {KEY_2, Qt::Key_2, "2"},
    {KEY_3, Qt::Key_3, "3"},
    {KEY_4, Qt::Key_4, "4"},
    {KEY_5, Qt::Key_5, "5"},
    {KEY_6, Qt::Key_6, "6"},
    {KEY_7, Qt::Key_7, "7"},
    {KEY_8, Qt::Key_8, "8"},
    {KEY_9, Qt::Key_9, "9"},
    {KEY_0, Qt::Key_0, "0"},
    {KEY_MINUS, Qt::Key_Minus, "-"},
    {KEY_EQUAL, Qt::Key_Equal, "="},
    {KEY_BACKSPACE, Qt::Key_Backspace, "\b"},
    {KEY_TAB, Qt::Key_Tab, "\t"},
    {KEY_Q, Qt::Key_Q, "q"},
    {KEY_W, Qt::Key_W, "w"},
    {KEY_E, Qt::Key_E, "e"},
    {KEY_R, Qt::Key_R, "r"},
    {KEY_T, Qt::Key_T, "t"},
    {KEY_Y, Qt::Key_Y, "y"},
    {KEY_U, Qt::Key_U, "u"},
    {KEY_I, Qt::Key_I, "i"},
    {KEY_O, Qt::Key_O, "o"},
    {KEY_P, Qt::Key_P, "p"},
    {KEY_ENTER, Qt::Key_Return, "\r"},
    {KEY_A, Qt::Key_A, "a"},
    {KEY_S, Qt::Key_S, "s"},
    {KEY_D, Qt::Key_D, "d"},
    {KEY_F, Qt::Key_F, "f"},
    {KEY_G, Qt::Key_G, "g"},
    {KEY_H, Qt::Key_H, "h"},
    {KEY_J, Qt::Key_J, "j"},
    {KEY_K, Qt::Key_K, "k"},
    {KEY_L, Qt::Key_L, "l"},
    {KEY_Z, Qt::Key_Z, "z"},
    {KEY_X, Qt::Key_X, "x"},
    {KEY_C, Qt::Key_C, "c"},
    {KEY_V, Qt::Key_V, "v"},
    {KEY_B, Qt::Key_B, "b"},
    {KEY_N, Qt::Key_N, "n"},
    {KEY_M, Qt::Key_M, "m"},
    {KEY_SPACE, Qt::Key_Space, " "},
    {KEY_F1, Qt::Key_F1, ""},
    {KEY_F2, Qt::Key_F2, ""},
    {KEY_F3, Qt::Key_F3, ""},
    {KEY_F4, Qt::Key_F4, ""},
    {KEY_F5, Qt::Key_F5, ""},
    {KEY_F6, Qt::Key_F6, ""},
    {KEY_F7, Qt::Key_F7, ""},
    {KEY_F8, Qt::Key_F8, ""},
    {KEY_F9, Qt::Key_F9, ""},
    {KEY_F10, Qt::Key_F10, ""},
    {KEY_F11, Qt::Key_F11, ""},
    {KEY_F12, Qt::Key_F12, ""},
    {KEY_HOME, Qt::Key_Home, ""},
    {KEY_UP, Qt::Key_Up, ""},
    {KEY_PAGEUP, Qt::Key_PageUp, ""},
    {KEY_LEFT, Qt::Key_Left, ""},
    {KEY_RIGHT, Qt::Key_Right, ""},
    {KEY_END, Qt::Key_End, ""},
    {KEY_DOWN, Qt::Key_Down, ""},
    {KEY_PAGEDOWN, Qt::Key_PageDown, ""},
    {KEY_INSERT, Qt::Key_Insert, ""},
    {KEY_DELETE, Qt::Key_Delete, ""},
};

// Linear scan returning the first row with the code, or null when the code is not in the table.
const KeyName* findKey(int code)
{
    for (const auto& k : kKeys) {
        if (k.code == code)
            return &k;
    }
    return nullptr;
}

} // namespace

KbdInputInjector::KbdInputInjector()
{
    const std::string dev = nelvo::path("/dev/uinput");
    // Only when it is there and closed to us: sudo must not prompt on a PC.
    if (access(dev.c_str(), F_OK) == 0 && access(dev.c_str(), W_OK) != 0)
        nelvo::shell::run("sudo chmod 666 " + nelvo::shell::quote(dev));
    // A failed open or create leaves -1 here, which sends every later key down the window
    // fallback.
    m_fd = create_virtual_device(dev.c_str(), true, 0);
}

// The adopted descriptor is then owned: the destructor destroys and closes it when it is above 2.
KbdInputInjector::KbdInputInjector(int fd) : m_fd(fd) {}

KbdInputInjector::~KbdInputInjector()
{
    // Descriptors 0 to 2 are the standard streams and are never treated as a device.
    if (m_fd > 2)
        close_virtual_device(m_fd);
}

int KbdInputInjector::qtKeyForCode(int code)
{
    const KeyName* k = findKey(code);
    return k ? k->key : 0;
}

int KbdInputInjector::sendKeyEvent(int code)
{
    // Reset so the result is -1 when neither the device nor the window path took the key.
    m_nLastWrite = -1;
    SendKey(code, true);
    SendKey(code, false);
    return m_nLastWrite;
}

void KbdInputInjector::SendKey(int code, bool down)
{
    if (m_fd <= 2) {
        // Counts as written once the event is queued, even if no window has focus when it arrives.
        if (m_bWindowFallback && postToWindow(code, down))
            m_nLastWrite = 1;
        return;
    }
    // Code 0 first sends a bare sync report.
    if (code == 0)
        kbd_emit(m_fd, EV_SYN, SYN_REPORT, 0);
    intSendEvent(m_fd, EV_KEY, code, down ? 1 : 0);
    // Set to the size of one event whenever a device is held, without looking at what write
    // returned.
    m_nLastWrite = static_cast<int>(sizeof(input_event));
}

bool KbdInputInjector::postToWindow(int code, bool down)
{
    const KeyName* k = findKey(code);
    // Null under a plain QCoreApplication, which has no windows to send keys to.
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!k || !app)
        return false;
    const int key = k->key;
    // Empty for function and arrow keys, so those events carry no text.
    const QString text = QString::fromLatin1(k->text);
    // Looked up on the main thread when it is delivered, like a real key.
    QMetaObject::invokeMethod(
        app,
        [key, text, down]() {
            // The focused object is preferred; the focused window takes keys when nothing inside
            // it has focus.
            QObject* target = QGuiApplication::focusObject();
            if (!target)
                target = QGuiApplication::focusWindow();
            if (!target)
                return;
            QKeyEvent ev(down ? QEvent::KeyPress : QEvent::KeyRelease, key, Qt::NoModifier, text);
            QCoreApplication::sendEvent(target, &ev);
        },
        Qt::QueuedConnection);
    return true;
}

ssize_t KbdInputInjector::kbd_emit(int fd, int type, int code, int value)
{
    input_event ev;
    // Zeroed so the time fields and any padding are not left uninitialized.
    std::memset(&ev, 0, sizeof ev);
    ev.type = static_cast<__u16>(type);
    ev.code = static_cast<__u16>(code);
    ev.value = value;
    return ::write(fd, &ev, sizeof ev);
}

void KbdInputInjector::intSendEvent(int fd, int type, int code, int value)
{
    if (fd <= 2)
        return;
    // Value 2 stands for a full press: a press and its sync are written here, then the release
    // below.
    if (value == 2) {
        kbd_emit(fd, type, code, 1);
        kbd_emit(fd, EV_SYN, SYN_REPORT, 0);
        value = 0;
    }
    kbd_emit(fd, type, code, value);
    kbd_emit(fd, EV_SYN, SYN_REPORT, 0);
}

int KbdInputInjector::create_virtual_device(const char* path, bool keyboard, int mouse)
{
    (void)mouse;
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::printf("Can't open input device:%s \n", path);
        std::fflush(stdout);
        return -1;
    }
    uinput_user_dev dev;
    std::memset(&dev, 0, sizeof dev);
    // The name under which the keyboard appears to the input system.
    std::snprintf(dev.name, sizeof dev.name, "%s", "KeyInjector Input");
    dev.id.bustype = BUS_HOST;
    dev.id.vendor = 1;
    dev.id.product = 2;
    dev.id.version = 1;
    // The setup record must be written whole before the device is created.
    if (::write(fd, &dev, sizeof dev) != static_cast<ssize_t>(sizeof dev)) {
        std::perror("Can't write device information");
        ::close(fd);
        return -1;
    }
    if (keyboard) {
        ioctl(fd, UI_SET_EVBIT, EV_KEY);
        ioctl(fd, UI_SET_EVBIT, EV_LED);
        ioctl(fd, UI_SET_EVBIT, EV_REP);
        // Key codes 0 through 240 are enabled, which covers every code in kKeys.
        for (int i = 0; i <= 240; ++i)
            ioctl(fd, UI_SET_KEYBIT, i);
    }
    // Not a uinput device after all: no keys would arrive anywhere.
    if (ioctl(fd, UI_DEV_CREATE) != 0) {
        std::printf("Can't create input device:%s %s\n", path, std::strerror(errno));
        std::fflush(stdout);
        ::close(fd);
        return -1;
    }
    return fd;
}

void KbdInputInjector::close_virtual_device(int fd)
{
    // The device is destroyed before its descriptor is closed.
    ioctl(fd, UI_DEV_DESTROY);
    ::close(fd);
}
