/*
 * Turns the English texts sent by the Qt-free pipeline into the window's language. Every fixed
 * pipeline text and every figures template is listed with QT_TRANSLATE_NOOP so the translation
 * tools pick them up. At run time, installTranslation loads a translation from resources. After
 * that, translatePipelineText, translateErrorDetail and the figures callback all look texts up
 * through whatever translator the application has installed. Texts that carry numbers or paths are
 * split back into label and values by regular expressions, then rebuilt from translated templates.
 * A text that matches nothing comes back unchanged.
 */
#include "app/pipeline_texts.h"

#include <QCoreApplication>
#include <QLocale>
#include <QRegularExpression>
#include <QTranslator>

#include <string_view>

#include "pipeline/run/plain_words.h"

namespace velmora {
namespace {

// The translation context of everything the pipeline says.
constexpr char kPipelineContext[] = "PipelineText";
// Both context strings must equal the literals used in the lists below, since a lookup matches on
// context and source text together. The figures templates keep a context of their own, so a short
// template such as "%1 MB" cannot collide with a pipeline text.
constexpr char kFiguresContext[] = "TransferFigures";

// Every text the pipeline sends, listed here so that the translation tools
// see them: the core has no Qt and cannot mark them itself.
[[maybe_unused]] constexpr const char* kPipelineTexts[] = {
    // Status texts
    QT_TRANSLATE_NOOP("PipelineText", "Preparing..."),
    QT_TRANSLATE_NOOP("PipelineText", "Preparing"),
    QT_TRANSLATE_NOOP("PipelineText", "Checking compatibility layer version"),
    QT_TRANSLATE_NOOP("PipelineText", "Updating compatibility layer"),
    QT_TRANSLATE_NOOP("PipelineText", "Extracting compatibility layer"),
    QT_TRANSLATE_NOOP("PipelineText", "Checking client version"),
    QT_TRANSLATE_NOOP("PipelineText", "Updating client"),
    QT_TRANSLATE_NOOP("PipelineText", "Setting up the compatibility layer"),
    QT_TRANSLATE_NOOP("PipelineText", "Launching client"),
    QT_TRANSLATE_NOOP("PipelineText", "Checking installed files"),
    QT_TRANSLATE_NOOP("PipelineText", "All game files are correct"),
    QT_TRANSLATE_NOOP("PipelineText", "1 file repaired"),
    QT_TRANSLATE_NOOP("PipelineText", "Repairing game files"),
    QT_TRANSLATE_NOOP("PipelineText", "Installing game files"),
    QT_TRANSLATE_NOOP("PipelineText", "The game was installed"),
    QT_TRANSLATE_NOOP("PipelineText", "Updated to the published release"),
    QT_TRANSLATE_NOOP("PipelineText",
                      "The record of the installed release was damaged; the published release was accepted"),
    // Error messages
    QT_TRANSLATE_NOOP("PipelineText", "Game folder could not be created"),
    QT_TRANSLATE_NOOP("PipelineText", "The game is being updated by another launcher"),
    QT_TRANSLATE_NOOP("PipelineText", "The game is already running"),
    // The detail under it, in the window and on the console
    QT_TRANSLATE_NOOP("PipelineText", "Close the game first, then try again."),
    QT_TRANSLATE_NOOP("PipelineText", "Compatibility layer version could not be fetched"),
    QT_TRANSLATE_NOOP("PipelineText", "Compatibility layer version could not be decoded"),
    QT_TRANSLATE_NOOP("PipelineText", "Compatibility layer version could not be checked"),
    QT_TRANSLATE_NOOP("PipelineText", "Compatibility layer update could not be downloaded"),
    QT_TRANSLATE_NOOP("PipelineText", "Old compatibility layer version could not be removed"),
    QT_TRANSLATE_NOOP("PipelineText", "Compatibility layer archive could not be extracted"),
    QT_TRANSLATE_NOOP("PipelineText", "Compatibility layer archive could not be deleted"),
    QT_TRANSLATE_NOOP("PipelineText", "Compatibility version info could not be stored"),
    QT_TRANSLATE_NOOP("PipelineText", "Game update could not be downloaded"),
    QT_TRANSLATE_NOOP("PipelineText", "Server hash query error"),
    QT_TRANSLATE_NOOP("PipelineText", "Game client archive could not be extracted"),
    QT_TRANSLATE_NOOP("PipelineText", "Game client archive could not be deleted"),
    QT_TRANSLATE_NOOP("PipelineText", "Game client folder could not be \tmoved"),
    QT_TRANSLATE_NOOP("PipelineText", "Compatibility layer could not be set up"),
    QT_TRANSLATE_NOOP("PipelineText", "Client launch failed"),
    QT_TRANSLATE_NOOP("PipelineText", "The game is not completely installed; press Play to finish the update"),
    QT_TRANSLATE_NOOP("PipelineText", "Game could not be uninstalled"),
    QT_TRANSLATE_NOOP("PipelineText", "Game files could not be verified"),
    // A running download count around one of the labels above
    QT_TRANSLATE_NOOP("PipelineText", "%1 (%2 MB downloaded)"),
    // Bytes hashed of all, around one of the labels above
    QT_TRANSLATE_NOOP("PipelineText", "%1 (%2 of %3 MB)"),
    QT_TRANSLATE_NOOP("PipelineText", "%1 (%2 of %3 KB)"),
    // The summary of a verify run that repaired more than one file
    QT_TRANSLATE_NOOP("PipelineText", "%1 files repaired"),
    // The first line of the detail when the game ended right after its
    // start; the game's last lines of standard error follow it
    QT_TRANSLATE_NOOP("PipelineText", "The game stopped at start with exit status %1"),
    QT_TRANSLATE_NOOP("PipelineText", "The game stopped at start by signal %1"),
    // Told once when the launcher opens after a game that ended with an
    // error after its start check; its last lines and where its logs are
    // (%1: the game folder) follow
    QT_TRANSLATE_NOOP("PipelineText", "The game stopped unexpectedly last time (exit status %1)"),
    QT_TRANSLATE_NOOP("PipelineText", "The game stopped unexpectedly last time (signal %1)"),
    QT_TRANSLATE_NOOP("PipelineText", "The logs are in %1"),
    // The status while a prefix whose set-up never finished is made anew;
    // %1 is where it went below the game folder (".launcher/wineprefix-<time>")
    QT_TRANSLATE_NOOP("PipelineText", "Setting up the compatibility layer anew; the unfinished prefix was moved to %1"),
    // What a player reads before a failure's technical reason
    // (pipeline::plainExplanations, the same texts)
    QT_TRANSLATE_NOOP("PipelineText",
                      "The update server could not be reached (connection refused). Check the connection and press "
                      "Play again, or Play Offline."),
    QT_TRANSLATE_NOOP("PipelineText",
                      "The update server could not be found (unknown server name). Check the connection and press "
                      "Play again, or Play Offline."),
    QT_TRANSLATE_NOOP("PipelineText",
                      "The update server did not answer in time. Check the connection and press Play again, or Play "
                      "Offline."),
    QT_TRANSLATE_NOOP("PipelineText",
                      "The download stalled or the connection broke off. Press Play again to continue the update."),
    QT_TRANSLATE_NOOP("PipelineText",
                      "The update server does not have a file the launcher needs (not found). Try again later; if "
                      "this goes on, contact support."),
    QT_TRANSLATE_NOOP("PipelineText", "The update server reported an error. Try again later."),
    QT_TRANSLATE_NOOP("PipelineText",
                      "The update server's identity could not be verified. Check the computer's date and time, then "
                      "press Play again."),
    QT_TRANSLATE_NOOP("PipelineText", "A downloaded file arrived damaged. Press Play again to download it anew."),
    QT_TRANSLATE_NOOP("PipelineText",
                      "Some game files are damaged or missing and cannot be repaired without the update server. "
                      "Connect and use Verify Files again."),
    QT_TRANSLATE_NOOP("PipelineText",
                      "The installed game files are intact, but the update server could not be asked for newer ones."),
    QT_TRANSLATE_NOOP("PipelineText",
                      "The download server is still publishing this update; try again in a few minutes."),
    QT_TRANSLATE_NOOP("PipelineText",
                      "The game could not start. Show Logs opens its logs; Verify Files checks and repairs the game "
                      "files."),
};

// The figures line's templates (see describeTransfer).
[[maybe_unused]] constexpr const char* kFiguresTexts[] = {
    QT_TRANSLATE_NOOP("TransferFigures", "%1 of %2 MB"),
    QT_TRANSLATE_NOOP("TransferFigures", "%1 MB"),
    QT_TRANSLATE_NOOP("TransferFigures", "%1 KB"),
    QT_TRANSLATE_NOOP("TransferFigures", "%1 of %2 files"),
    QT_TRANSLATE_NOOP("TransferFigures", "%1 MB/s"),
    QT_TRANSLATE_NOOP("TransferFigures", "%1 KB/s"),
    QT_TRANSLATE_NOOP("TransferFigures", "limit %1 MB/s"),
    QT_TRANSLATE_NOOP("TransferFigures", "limit %1 KB/s"),
    QT_TRANSLATE_NOOP("TransferFigures", "about %1 s left"),
    QT_TRANSLATE_NOOP("TransferFigures", "about %1 min left"),
    QT_TRANSLATE_NOOP("TransferFigures", "about %1 h %2 min left"),
};

}  // namespace

// Returns null both when no translation file fits the locale and when the application refuses it.
// In either case the unique_ptr destroys the translator it made.
std::unique_ptr<QTranslator> installTranslation(const QLocale& locale) {
    auto translator = std::make_unique<QTranslator>();
    // Qt tries the locale's UI languages in turn, building names from the base name, the "_"
    // prefix and the language under the resource folder ":/i18n". The first file that exists is
    // loaded.
    if (!translator->load(locale, QStringLiteral("velmora-launcher"), QStringLiteral("_"), QStringLiteral(":/i18n"))) {
        return nullptr;
    }
    if (!QCoreApplication::installTranslator(translator.get())) {
        return nullptr;
    }
    return translator;
}

// Exact lookup comes first. Only when it gives back the source unchanged are the patterns tried,
// from the most specific templates down, and each rebuilds the text from translated parts.
QString translatePipelineText(const std::string& utf8) {
    // QCoreApplication::translate returns the source itself when nothing matches.
    const QString exact = QCoreApplication::translate(kPipelineContext, utf8.c_str());
    // If no translation is installed, or one equals the English, the code falls into the patterns,
    // which rebuild the same English text.
    if (exact != QString::fromStdString(utf8)) {
        return exact;
    }
    // Translates a captured label on its own. A label with no translation stays in English, so the
    // number still reaches the player.
    const auto label = [](const QString& english) {
        return QCoreApplication::translate(kPipelineContext, english.toUtf8().constData());
    };
    // For example, "Updating client (3 MB downloaded)" captures "Updating client" and "3". The
    // multi-argument arg fills %1 and %2 in one pass, so a label containing "%2" is not
    // substituted again.
    static const QRegularExpression downloadCount(QStringLiteral("^(.+) \\((\\d+) MB downloaded\\)$"));
    if (const QRegularExpressionMatch match = downloadCount.match(exact); match.hasMatch()) {
        return QCoreApplication::translate(kPipelineContext, "%1 (%2 MB downloaded)")
            .arg(label(match.captured(1)), match.captured(2));
    }
    // The unit captured in group 4 picks the template. For example, "Checking installed files (12
    // of 340 KB)" uses the KB template, and MB is the other case.
    static const QRegularExpression hashCount(QStringLiteral("^(.+) \\((\\d+) of (\\d+) (MB|KB)\\)$"));
    if (const QRegularExpressionMatch match = hashCount.match(exact); match.hasMatch()) {
        const char* english = match.captured(4) == QStringLiteral("KB") ? "%1 (%2 of %3 KB)" : "%1 (%2 of %3 MB)";
        return QCoreApplication::translate(kPipelineContext, english)
            .arg(label(match.captured(1)), match.captured(2), match.captured(3));
    }
    // Only the plural form arrives here; "1 file repaired" is in the list and is found by the
    // exact lookup.
    static const QRegularExpression repaired(QStringLiteral("^(\\d+) files repaired$"));
    if (const QRegularExpressionMatch match = repaired.match(exact); match.hasMatch()) {
        return QCoreApplication::translate(kPipelineContext, "%1 files repaired").arg(match.captured(1));
    }
    // The captured path is inserted as it came, without translation.
    static const QRegularExpression setUpAnew(
        QStringLiteral("^Setting up the compatibility layer anew; the unfinished prefix was moved to (.+)$"));
    if (const QRegularExpressionMatch match = setUpAnew.match(exact); match.hasMatch()) {
        return QCoreApplication::translate(
                   kPipelineContext, "Setting up the compatibility layer anew; the unfinished prefix was moved to %1")
            .arg(match.captured(1));
    }
    // The game's own words after the first line stay as they are.
    static const QRegularExpression stoppedAtStart(
        QStringLiteral("^The game stopped at start (with exit status|by signal) (\\d+)(\n.*)?$"),
        QRegularExpression::DotMatchesEverythingOption);
    // DotMatchesEverythingOption lets group 3 take the newline and every following line of the
    // game's standard error. These lines are appended untranslated after the translated first
    // line. When the text has a single line, group 3 is empty.
    if (const QRegularExpressionMatch match = stoppedAtStart.match(exact); match.hasMatch()) {
        const char* english = match.captured(1) == QStringLiteral("by signal")
                                  ? "The game stopped at start by signal %1"
                                  : "The game stopped at start with exit status %1";
        return QCoreApplication::translate(kPipelineContext, english).arg(match.captured(2)) + match.captured(3);
    }
    static const QRegularExpression stoppedLastTime(
        QStringLiteral("^The game stopped unexpectedly last time \\((exit status|signal) (\\d+)\\)$"));
    if (const QRegularExpressionMatch match = stoppedLastTime.match(exact); match.hasMatch()) {
        const char* english = match.captured(1) == QStringLiteral("signal")
                                  ? "The game stopped unexpectedly last time (signal %1)"
                                  : "The game stopped unexpectedly last time (exit status %1)";
        return QCoreApplication::translate(kPipelineContext, english).arg(match.captured(2));
    }
    // Neither exact nor patterned: a system detail such as a path or reason, returned as it came.
    return exact;
}

// A detail with no plain explanation takes the translatePipelineText path. Otherwise the result is
// assembled in order: the optional hash-query label, the translated explanation, then the
// technical reason on a line of its own.
QString translateErrorDetail(const std::string& info) {
    const std::optional<std::string> plain = pipeline::plainExplanation(info);
    if (!plain) return translatePipelineText(info);
    QString detail;
    constexpr std::string_view kHashQueryError = "Server hash query error";
    // The hash-query failure keeps its own translated label in front, followed by ". ", so the
    // player still sees which step failed.
    if (info.starts_with(kHashQueryError)) {
        detail = QCoreApplication::translate(kPipelineContext, "Server hash query error") + QStringLiteral(". ");
    }
    detail += QCoreApplication::translate(kPipelineContext, plain->c_str());
    const std::string_view reason = pipeline::technicalReason(info);
    // An empty reason adds no trailing line.
    if (!reason.empty())
        detail += QLatin1Char('\n') + QString::fromUtf8(reason.data(), static_cast<qsizetype>(reason.size()));
    return detail;
}

// The lambda captures nothing, so each call uses the translator installed at the time of that
// call, not at creation. The result is converted to a UTF-8 std::string for the pipeline.
pipeline::Translate transferFiguresTranslation() {
    return [](const char* english) { return QCoreApplication::translate(kFiguresContext, english).toStdString(); };
}

}  // namespace velmora
