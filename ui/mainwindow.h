#pragma once
// The program's only window: a mirror of the page being read for sighted
// assistants, the camera preview, hidden service buttons, and the service
// keyboard. It owns the controller. Main thread only.
#include "maincontroller.h"
#include "textposition.h"

#include <QMainWindow>
#include <QTimer>
#include <memory>
#include <opencv2/core.hpp>

class QLabel;
class QWidget;
class TextMirror;
class Ui_MainWindow;

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(bool bBluetooth, QWidget* parent = nullptr);
    ~MainWindow() override;

    MainController& controller() { return m_controller; }
    Ui_MainWindow& form() { return *ui; }
    bool previewShown() const { return m_bPreviewShown; }
    bool buttonsShown() const { return m_bButtonsShown; }
    TextPosition lastHighlight() const;

public slots:
    void start();
    void updateText(QString text);
    void highlighWord(TextPosition position);
    void clearTextPosition();
    void Clear();
    void updatePreview(cv::Mat frame);
    void onPauseResumeButton();
    void ShowButtons(bool bShow);
    void mainMenu();
    void onNelvoBookReadAction(ENelvoBookReadAction action);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    void togglePreview();
    void askKeypadSerial();
    void showInfo(const QString& text);

    // Constructed in this order: the form, then the controller (its whole start-up runs here).
    Ui_MainWindow* ui;
    MainController m_controller;
    std::unique_ptr<TextMirror> m_mirror;
    cv::Mat m_previewImage;
    QTimer m_scanningTimer;
    QTimer m_heartbeatTimer;
    QWidget* m_cameraViewPage = nullptr;
    QLabel* m_cameraView = nullptr;
    bool m_bBluetooth;
    bool m_bBluetoothSetUp = false;
    bool m_bCloseMenusSilently = false;
    bool m_bSavePreview = false;
    bool m_bPreviewShown = false;
    bool m_bButtonsShown = false;
    // 1: crop the camera target on the next preview frame, -1: restore the saved one.
    int m_nTargetRequest = 0;
};
