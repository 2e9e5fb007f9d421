// The window under a German locale: its own texts and the pipeline's come
// from the shipped translation; details from the system stay as they are.

#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTranslator>
#include <QtTest>

#include <chrono>
#include <memory>

#include "app/pipeline_texts.h"
#include "support/temp_dir.h"
#include "window_test_support.h"

namespace velmora {

class TranslationTest : public QObject {
    Q_OBJECT

private slots:
    void germanLocaleLoadsTheGermanTranslation();
    void localeWithoutTranslationStaysEnglish();
    void germanWindowFitsItsButtonsAndUsesTheLocalesNumbers();
};

// Checks the German texts on both sides of the window: its own button labels, and the pipeline's
// status and error texts as they reach the status line and the alerts.
void TranslationTest::germanLocaleLoadsTheGermanTranslation() {
    // The returned translator has to stay alive for the whole test, because the window's texts are
    // only translated while it is installed; a null result means no translation ships for that
    // locale.
    const std::unique_ptr<QTranslator> german = installTranslation(QLocale(QStringLiteral("de_DE")));
    QVERIFY(german != nullptr);

    test::TempDir dir;
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    // The window is built after the translator is installed, so its button labels are already
    // German when they are read back by object name.
    auto window = makeWindow(dir / "VelmoraDovavi", alerts);
    QCOMPARE(window->findChild<QPushButton*>(QStringLiteral("btnPlay"))->text(), QStringLiteral("Spielen"));
    QCOMPARE(window->findChild<QPushButton*>(QStringLiteral("btnShowGameFolder"))->text(),
             QStringLiteral("Spielordner anzeigen"));

    // Each case pairs the English text the pipeline sends with what the status label must show for
    // it.
    struct Case {
        const char* sent;
        QString shown;
    };
    // Known texts are translated with their figures carried over, including singular and plural
    // and the exit-status and signal forms. An unknown lead-in stays English while its "(3 MB
    // downloaded)" tail is still translated, so the tail is matched on its own. A known text with
    // words added after it is not matched at all, so the other texts must match whole.
    const Case statusCases[] = {
        {.sent = "Checking client version", .shown = QStringLiteral("Version des Clients wird geprüft")},
        {.sent = "Updating client (195 MB downloaded)",
         .shown = QStringLiteral("Client wird aktualisiert (195 MB heruntergeladen)")},
        // Not one of the pipeline's texts: shown as it came.
        {.sent = "Updating something else (3 MB downloaded)",
         .shown = QStringLiteral("Updating something else (3 MB heruntergeladen)")},
        {.sent = "Checking client version again", .shown = QStringLiteral("Checking client version again")},
        {.sent = "Checking installed files (12 of 455 MB)",
         .shown = QStringLiteral("Installierte Dateien werden geprüft (12 von 455 MB)")},
        {.sent = "Checking installed files (1 of 2 KB)",
         .shown = QStringLiteral("Installierte Dateien werden geprüft (1 von 2 KB)")},
        {.sent = "2 files repaired", .shown = QStringLiteral("2 Dateien repariert")},
        {.sent = "1 file repaired", .shown = QStringLiteral("1 Datei repariert")},
        {.sent = "Setting up the compatibility layer anew; the unfinished prefix was moved to "
                 ".launcher/wineprefix-20250615T150640Z-2",
         .shown = QStringLiteral("Kompatibilitätsschicht wird neu eingerichtet; das unvollständige Präfix wurde nach "
                                 ".launcher/wineprefix-20250615T150640Z-2 verschoben")},
        {.sent = "The game stopped unexpectedly last time (exit status 3)",
         .shown = QStringLiteral("Das Spiel wurde beim letzten Mal unerwartet beendet (Exit-Status 3)")},
        {.sent = "The game stopped unexpectedly last time (signal 11)",
         .shown = QStringLiteral("Das Spiel wurde beim letzten Mal unerwartet beendet (Signal 11)")},
    };
    for (const Case& c : statusCases) {
        // The current value of -1 gives an indeterminate bar. processEvents lets the window apply
        // the update before the label is read.
        window->setCurrentProgress(-1, 100, c.sent);
        QCoreApplication::processEvents();
        QCOMPARE(readState(*window).statusText, c.shown);
    }

    // The first detail is one of the pipeline's texts and is translated. The second is a system
    // error and must come through unchanged.
    window->showErrorMessage("Game update could not be downloaded", std::string("Server hash query error"));
    window->showErrorMessage("Game folder could not be created",
                             std::string("Cannot create folder '/home/p/VelmoraDovavi': Permission denied"));
    QCoreApplication::processEvents();
    QCOMPARE(alerts->shown.size(), 2u);
    QCOMPARE(alerts->shown[0].message, QStringLiteral("Das Spielupdate konnte nicht heruntergeladen werden"));
    QCOMPARE(alerts->shown[0].informativeText,
             std::optional<QString>(QStringLiteral("Die Prüfsummen konnten nicht vom Server abgefragt werden")));
    // The alert's only button stays "OK" under German.
    QCOMPARE(alerts->shown[0].buttons, QStringList{QStringLiteral("OK")});
    QCOMPARE(alerts->shown[1].message, QStringLiteral("Der Spielordner konnte nicht angelegt werden"));
    QCOMPARE(alerts->shown[1].informativeText,
             std::optional<QString>(QStringLiteral("Cannot create folder '/home/p/VelmoraDovavi': Permission denied")));
}

// At its minimum size every German button shows its whole label; figures
// use the decimal comma; the plain words before a technical reason are
// German, the reason stays as it came; so does the idle line.
void TranslationTest::germanWindowFitsItsButtonsAndUsesTheLocalesNumbers() {
    const std::unique_ptr<QTranslator> german = installTranslation(QLocale(QStringLiteral("de_DE")));
    QVERIFY(german != nullptr);
    // The default locale is saved so it can be restored at the end, because QLocale::setDefault
    // affects every later test in the process.
    const QLocale before;
    // Setting de_DE as the default is what makes the figures line use the decimal comma.
    QLocale::setDefault(QLocale(QStringLiteral("de_DE")));

    test::TempDir dir;
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    std::chrono::steady_clock::time_point now{};
    // The clock returns `now` by reference, so the test decides how much time has passed between
    // transfer figures and so fixes the speed shown.
    auto window = makeWindow(dir / "VelmoraDovavi", alerts, {}, [&now] { return now; });
    // The window is resized to its minimum size, so that the German labels are checked at their
    // tightest fit.
    window->resize(window->minimumSize());
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // `right` is the previous button's right edge. It starts at -1 so that a first button at x 0
    // passes.
    int right = -1;
    for (const char* name : {"btnUninstall", "btnShowGameFolder", "btnVerifyFiles", "btnPlay"}) {
        const auto* button = window->findChild<QPushButton*>(QString::fromLatin1(name));
        QVERIFY(button != nullptr);
        // A width of at least the size hint means the whole label fits inside the button.
        QVERIFY2(button->width() >= button->sizeHint().width(), qPrintable(QStringLiteral("%1: %2 < %3")
                                                                               .arg(button->text())
                                                                               .arg(button->width())
                                                                               .arg(button->sizeHint().width())));
        // Each button must start after the one before it, so the four buttons sit left to right in
        // this order without overlapping.
        QVERIFY2(button->x() > right, name);
        right = button->x() + button->width();
    }
    QVERIFY(right <= window->width());
    QCOMPARE(window->findChild<QLabel*>(QStringLiteral("installedLabel"))->text(), QStringLiteral("Nicht installiert"));

    window->setTransferFigures(net::TransferFigures{
        .bytesDone = 0, .bytesTotal = 455u << 20, .bytesReceived = 0, .filesDone = 0, .filesTotal = 1});
    window->setCurrentProgress(0, 10000, "Updating compatibility layer (0 MB downloaded)");
    QCoreApplication::processEvents();
    // Worked figures: 3 MiB received two seconds after 0 gives 1.5 MiB/s, shown as "1,5 MB/s".
    // 455u << 20 bytes is shown as "455 MB".
    now += std::chrono::seconds(2);
    window->setTransferFigures(net::TransferFigures{
        .bytesDone = 3u << 20, .bytesTotal = 455u << 20, .bytesReceived = 3u << 20, .filesDone = 0, .filesTotal = 1});
    window->setCurrentProgress(65, 10000, "Updating compatibility layer (3 MB downloaded)");
    QCoreApplication::processEvents();
    QCOMPARE(window->findChild<QLabel*>(QStringLiteral("figuresLabel"))->text(),
             QStringLiteral("3 von 455 MB \u00b7 1,5 MB/s"));

    window->showErrorMessage("Compatibility layer version could not be fetched",
                             std::string("Couldn't connect to server (http://h/VO_CompatLayerVersion.txt)"));
    QCoreApplication::processEvents();
    QCOMPARE(alerts->shown.size(), 1u);
    const QString detail = alerts->shown[0].informativeText.value_or(QString());
    // The detail must end with a newline followed by the reason exactly as it was sent, and begin
    // with German words.
    QVERIFY2(detail.endsWith(QStringLiteral("\nCouldn't connect to server (http://h/VO_CompatLayerVersion.txt)")),
             qPrintable(detail));
    QVERIFY2(detail.startsWith(QStringLiteral("Der Update-Server")), qPrintable(detail));
    QLocale::setDefault(before);
}

void TranslationTest::localeWithoutTranslationStaysEnglish() {
    // No ja_JP translation ships, so installTranslation returns null and nothing is installed.
    QVERIFY(installTranslation(QLocale(QStringLiteral("ja_JP"))) == nullptr);
    test::TempDir dir;
    auto window = makeWindow(dir / "VelmoraDovavi", std::make_shared<ScriptedAlertPresenter>());
    QCOMPARE(window->findChild<QPushButton*>(QStringLiteral("btnPlay"))->text(), QStringLiteral("Play"));
}

// Runs every slot of TranslationTest through QTest. The result is non-zero when any slot fails.
int runTranslationTests(int argc, char** argv) {
    TranslationTest tests;
    return QTest::qExec(&tests, argc, argv);
}

}  // namespace velmora

#include "translation_test.moc"
