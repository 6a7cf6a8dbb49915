#include "mainwindow.h"

#include "version.h"

#include <QTextBrowser>

MainWindow::MainWindow(bool btAudio, QWidget* parent)
    : QMainWindow(parent), m_bBtAudio(btAudio)
{
    // Stands in for the controller's construction, which writes the record first.
    writeVersionToTmp();
    setWindowTitle("Nelvo");
    m_text = new QTextBrowser(this);
    m_text->setObjectName("textBrowser");
    setCentralWidget(m_text);
    resize(800, 480);
}

MainWindow::~MainWindow() = default;
