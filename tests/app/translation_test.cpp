// The window under a German locale: its own texts and the pipeline's come
// from the shipped translation; details from the system stay as they are.

#include <QLocale>
#include <QPushButton>
#include <QTranslator>
#include <QtTest>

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
};

void TranslationTest::germanLocaleLoadsTheGermanTranslation() {
    const std::unique_ptr<QTranslator> german = installTranslation(QLocale(QStringLiteral("de_DE")));
    QVERIFY(german != nullptr);

    test::TempDir dir;
    auto alerts = std::make_shared<ScriptedAlertPresenter>();
    auto window = makeWindow(dir / "VelmoraDovavi", alerts);
    QCOMPARE(window->findChild<QPushButton*>(QStringLiteral("btnPlay"))->text(), QStringLiteral("Spielen"));
    QCOMPARE(window->findChild<QPushButton*>(QStringLiteral("btnShowGameFolder"))->text(),
             QStringLiteral("Spielordner anzeigen"));

    struct Case {
        const char* sent;
        QString shown;
    };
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
        {.sent = "2 files repaired", .shown = QStringLiteral("2 Dateien repariert")},
        {.sent = "1 file repaired", .shown = QStringLiteral("1 Datei repariert")},
    };
    for (const Case& c : statusCases) {
        window->setCurrentProgress(-1, 100, c.sent);
        QCoreApplication::processEvents();
        QCOMPARE(readState(*window).statusText, c.shown);
    }

    window->showErrorMessage("Game update could not be downloaded", std::string("Server hash query error"));
    window->showErrorMessage("Game folder could not be created",
                             std::string("Cannot create folder '/home/p/VelmoraDovavi': Permission denied"));
    QCoreApplication::processEvents();
    QCOMPARE(alerts->shown.size(), 2u);
    QCOMPARE(alerts->shown[0].message, QStringLiteral("Das Spielupdate konnte nicht heruntergeladen werden"));
    QCOMPARE(alerts->shown[0].informativeText,
             std::optional<QString>(QStringLiteral("Die Prüfsummen konnten nicht vom Server abgefragt werden")));
    QCOMPARE(alerts->shown[0].buttons, QStringList{QStringLiteral("OK")});
    QCOMPARE(alerts->shown[1].message, QStringLiteral("Der Spielordner konnte nicht angelegt werden"));
    QCOMPARE(alerts->shown[1].informativeText,
             std::optional<QString>(QStringLiteral("Cannot create folder '/home/p/VelmoraDovavi': Permission denied")));
}

void TranslationTest::localeWithoutTranslationStaysEnglish() {
    QVERIFY(installTranslation(QLocale(QStringLiteral("ja_JP"))) == nullptr);
    test::TempDir dir;
    auto window = makeWindow(dir / "VelmoraDovavi", std::make_shared<ScriptedAlertPresenter>());
    QCOMPARE(window->findChild<QPushButton*>(QStringLiteral("btnPlay"))->text(), QStringLiteral("Play"));
}

int runTranslationTests(int argc, char** argv) {
    TranslationTest tests;
    return QTest::qExec(&tests, argc, argv);
}

}  // namespace velmora

#include "translation_test.moc"
