#include "mainwindow.h"
#include "simulation.h"
#include "paths.h"
#include "proc.h"
#include "shell.h"
#include "startup.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// The simulated device has no Bluetooth adapter to wait for and must never
// reboot the PC it runs on; the other chores are the device's.
void runSimulatedStartupChores(int argc, char** argv)
{
    if (!isSilentStart(argc, argv))
        nelvo::shell::runBackground("aplay " + nelvo::path("/opt/nelvo/Distrib/Data/start_up.wav") + " &");
    if (argc > 0 && argv[0])
        KillProgramsByName(nelvo::GetProgName(argv[0]));
    setenv("LC_ALL", "C", 1);
}

} // namespace

int main(int argc, char* argv[])
{
    nelvo::sim::Options simOptions;
    QString error;
    if (!nelvo::sim::parseOptions(argc, argv, simOptions, error)) {
        fprintf(stderr, "Nelvo: %s\n", error.toLocal8Bit().constData());
        return 2;
    }
    if (simOptions.simulate) {
        // Page images come from the operator: OpenCV refuses absurd sizes before decoding them.
        setenv("OPENCV_IO_MAX_IMAGE_PIXELS", std::to_string(nelvo::sim::kMaxPagePixels).c_str(), 1);
        runSimulatedStartupChores(argc, argv);
        if (simOptions.headless)
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
    } else {
        // Everything before the Qt application: the adapter must be healthy and
        // no older copy may still hold the hardware.
        runStartupChores(argc, argv);
    }

    QCoreApplication::setOrganizationName("Nelvo");
    QCoreApplication::setOrganizationDomain("nelvo.local");
    QCoreApplication::setApplicationName("Nelvo");

    auto app = std::make_unique<QApplication>(argc, argv);
    std::unique_ptr<nelvo::sim::Simulation> sim;
    if (simOptions.simulate) {
        sim = std::make_unique<nelvo::sim::Simulation>(simOptions);
        if (!sim->install(error)) {
            fprintf(stderr, "Nelvo: %s\n", error.toLocal8Bit().constData());
            return 1;
        }
    }
    // No Bluetooth set-up in the simulation: it would restart the PC's Bluetooth service.
    auto window = std::make_unique<MainWindow>(!simOptions.simulate);
    if (sim) {
        sim->attach(&window->controller());
        if (!sim->startControl(error)) {
            fprintf(stderr, "Nelvo: %s\n", error.toLocal8Bit().constData());
            return 1;
        }
    }
    window->show();
    const int rc = app->exec();
    window.reset(); // the window (and the controller it owns) goes before the application
    sim.reset();
    app.reset();
    return rc;
}
