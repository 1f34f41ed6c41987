/*
 * Loads the English plural translation from the resources and installs it in the application once,
 * remembering the installed translator.
 */
#include "platform/EnglishPluralForms.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTranslator>

namespace orvella {

bool installEnglishPluralForms()
{
    static QPointer<QTranslator> installed;
    // The pointer clears itself when the application object deletes its translator, so a later
    // call installs again.
    if (installed)
        return true;
    auto *translator = new QTranslator(QCoreApplication::instance());
    // Compiled from translations/orvella_en.ts into the program's resources.
    if (!translator->load(QStringLiteral(":/i18n/orvella_en.qm")) || !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    installed = translator;
    return true;
}

} // namespace orvella
