#pragma once

#include <QString>

#include <memory>
#include <string>

#include "pipeline/run/transfer_meter.h"

class QLocale;
class QTranslator;

namespace velmora {

// Loads the window's translation for `locale` into the application. The
// translation stays active for as long as the returned object lives; null
// when there is none for that language (the window then stays English).
std::unique_ptr<QTranslator> installTranslation(const QLocale& locale);

// A text the pipeline sent, in the window's language. The pipeline speaks
// English; its own texts are translated by exact match, a running download
// count ("Updating client (3 MB downloaded)") by its label, and anything else
// (details from the system: paths, reasons) stays as it came.
QString translatePipelineText(const std::string& utf8);

// A failure's detail in the window's language: the plain explanation of its
// reason (pipeline::plainExplanation) translated, then the technical reason
// as it came on a line of its own; a detail without one as
// translatePipelineText gives it.
QString translateErrorDetail(const std::string& info);

// Looks up the figures line's templates in the window's language.
pipeline::Translate transferFiguresTranslation();

}  // namespace velmora
