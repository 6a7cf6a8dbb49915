#include "mainwindow.h"
#include "startup.h"

#include <QApplication>
#include <memory>

int main(int argc, char* argv[])
{
    // Everything before the Qt application: the adapter must be healthy and
    // no older copy may still hold the hardware.
    runStartupChores(argc, argv);

    QCoreApplication::setOrganizationName("Nelvo");
    QCoreApplication::setOrganizationDomain("nelvo.local");
    QCoreApplication::setApplicationName("Nelvo");

    auto app = std::make_unique<QApplication>(argc, argv);
    auto window = std::make_unique<MainWindow>(true);
    window->show();
    const int rc = app->exec();
    window.reset(); // the window (and the controller it owns) goes before the application
    app.reset();
    return rc;
}
