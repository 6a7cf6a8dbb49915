#pragma once
// A virtual keyboard: device buttons and keypad keys become arrow, Enter and
// Escape presses for the spoken menus. Through uinput on the device; where
// the kernel offers none (a PC, a container) the keys go to the program's
// own focused window as Qt key events instead.
#include <QObject>

class KbdInputInjector
{
public:
    // Creates the uinput keyboard "KeyInjector Input".
    KbdInputInjector();
    // Adopts an open descriptor as the device (a recording seam for tests).
    explicit KbdInputInjector(int fd);
    ~KbdInputInjector();
    KbdInputInjector(const KbdInputInjector&) = delete;
    KbdInputInjector& operator=(const KbdInputInjector&) = delete;

    // One full press of a Linux key code; > 0 when it went somewhere, else -1.
    int sendKeyEvent(int code);
    void SendKey(int code, bool down);

    bool hasDevice() const { return m_fd > 2; }
    // Whether keys go to the focused window when there is no device (default on).
    void setWindowFallback(bool on) { m_bWindowFallback = on; }

    static void intSendEvent(int fd, int type, int code, int value);
    static ssize_t kbd_emit(int fd, int type, int code, int value);
    static int create_virtual_device(const char* path, bool keyboard, int mouse);
    static void close_virtual_device(int fd);

    // The Qt key of a Linux key code, 0 when it has none here.
    static int qtKeyForCode(int code);

private:
    bool postToWindow(int code, bool down);

    int m_fd = -1;
    bool m_bWindowFallback = true;
    int m_nLastWrite = -1;
};
