// Costs of the device links and the latency from a board button to its signal.
#include "BTComm.h"
#include "BaseComm.h"
#include "hwhandler.h"
#include "kbdinputinjector.h"
#include "simulatedboard.h"
#include "simulatedkeypad.h"
#include "usbcomm.h"

#include <QCoreApplication>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using nelvo::device::SimulatedBoard;
using nelvo::device::SimulatedUsbKeypad;

namespace {

// A private root for the pty link and the handler's files.
struct Root
{
    // mkdtemp replaces the trailing XXXXXX in tmpl with a unique suffix, creates that directory
    // and returns tmpl, so path holds the new name before the dev and home/pi subdirectories are
    // made under it; NELVO_ROOT is then set, overwriting any earlier value.
    Root()
    {
        char tmpl[] = "/tmp/nelvo-bench-XXXXXX";
        path = mkdtemp(tmpl);
        std::filesystem::create_directories(path + "/dev");
        std::filesystem::create_directories(path + "/home/pi");
        setenv("NELVO_ROOT", path.c_str(), 1);
    }
    // Undoes the constructor in reverse order: the variable is unset before the tree is removed,
    // so the environment only points at the root while a benchmark that owns a Root is running.
    ~Root()
    {
        unsetenv("NELVO_ROOT");
        std::filesystem::remove_all(path);
    }
    std::string path;
};

// Times one command and its two-byte reply over BaseComm on the simulated board's bus; it runs
// exactly 50 iterations and reports milliseconds.
void BM_BoardTransaction(benchmark::State& state)
{
    auto board = SimulatedBoard::create();
    BaseComm comm(board->makeBus());
    comm.init();
    unsigned char reply[2];
    for (auto _ : state)
        benchmark::DoNotOptimize(comm.sendCommand(0x40, reply, true));
}
BENCHMARK(BM_BoardTransaction)->Unit(benchmark::kMillisecond)->Iterations(50);

// Each iteration makes the simulated keypad send key 7 and then times USBComm::Receive reading it;
// the keypad is plugged before Init is given the device path under the private root.
void BM_UsbKeypadFrame(benchmark::State& state)
{
    Root root;
    SimulatedUsbKeypad keypad;
    keypad.plug();
    USBComm usb;
    usb.Init(root.path + "/dev/ttyUSB0");
    int value = 0;
    for (auto _ : state) {
        keypad.pressKey(7);
        benchmark::DoNotOptimize(usb.Receive(value));
    }
}
BENCHMARK(BM_UsbKeypadFrame)->Unit(benchmark::kMicrosecond);

// Each iteration writes a two-byte frame into one end of a connected Unix stream socket pair and
// reads it from the other end with readByteFromSocket; both ends are closed after the loop.
void BM_BluetoothFrame(benchmark::State& state)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    const unsigned char frame[2] = {1, 5};
    unsigned char buf[2];
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(sv[1], frame, 2));
        benchmark::DoNotOptimize(readByteFromSocket(sv[0], buf));
    }
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_BluetoothFrame)->Unit(benchmark::kMicrosecond);

// A new USBComm is built in every iteration, so the figure includes its construction and
// destruction as well as filling the serial from the fixed digit string.
void BM_FillSerialNumber(benchmark::State& state)
{
    for (auto _ : state) {
        USBComm usb;
        usb.FillSerialNumber("064245032071171205");
        benchmark::DoNotOptimize(usb.serial());
    }
}
BENCHMARK(BM_FillSerialNumber);

// The pipe is non-blocking, so read returns whatever the injector wrote for one key event instead
// of waiting; a 4096-byte sink is read once per iteration.
void BM_InjectKeyPress(benchmark::State& state)
{
    int fds[2];
    pipe2(fds, O_NONBLOCK);
    KbdInputInjector injector(fds[1]);
    char sink[4096];
    for (auto _ : state) {
        injector.sendKeyEvent(103);
        benchmark::DoNotOptimize(read(fds[0], sink, sizeof sink));
    }
    close(fds[0]);
}
BENCHMARK(BM_InjectKeyPress)->Unit(benchmark::kMicrosecond);

// From the board's state change to onButton, through the real 50 ms poll.
void BM_ButtonToSignalLatency(benchmark::State& state)
{
    // Root comes first so the installed board and the handler see NELVO_ROOT; events is atomic
    // because the DirectConnection lambda runs in whichever thread emits onButton while this loop
    // reads the count.
    Root root;
    auto board = SimulatedBoard::create();
    board->install();
    std::atomic<int> events{0};
    {
        HWHandler handler;
        QObject::connect(
            &handler, &HWHandler::onButton, &handler, [&](int, bool) { ++events; }, Qt::DirectConnection);
        handler.init();
        handler.start();
        // Waits for a non-negative buttonState before timing starts, so start-up is not counted in
        // the first iteration.
        while (handler.buttonState() < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (auto _ : state) {
            const int before = events;
            const auto t0 = std::chrono::steady_clock::now();
            // The parity of the event count alternates the action: with 0 events the button is
            // pressed, after that event (1) it is released, then pressed again at 2.
            if (before % 2 == 0)
                board->pressButtons(0x01);
            else
                board->releaseButtons(0x01);
            while (events == before)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            // With UseManualTime the reported time is this press-to-signal interval in seconds,
            // not the loop time with its polling and phase sleeps.
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            // Land at a random phase of the poll next time.
            std::this_thread::sleep_for(std::chrono::milliseconds(7 * (before % 7)));
        }
        // The handler is stopped, then destroyed when the inner scope closes, all before the board
        // is uninstalled.
        handler.stop();
    }
    SimulatedBoard::uninstall();
}
BENCHMARK(BM_ButtonToSignalLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

} // namespace

int main(int argc, char** argv)
{
    // A QCoreApplication must exist before the benchmarks create the Qt objects that HWHandler
    // uses for its signal.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
