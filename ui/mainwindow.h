#pragma once
#include <QMainWindow>

class QTextBrowser;

// Mirror of the spoken page for sighted assistants; the full form comes with
// the window's own work.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(bool btAudio, QWidget* parent = nullptr);
    ~MainWindow() override;

private:
    bool m_bBtAudio;
    QTextBrowser* m_text = nullptr;
};
