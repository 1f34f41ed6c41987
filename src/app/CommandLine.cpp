#include "app/CommandLine.h"

#include "platform/AppRuntimeIdentity.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

namespace orvella {

namespace {

QString tr(const char *text, const char *comment = nullptr) { return QCoreApplication::translate("CommandLine", text, comment); }

// The options QGuiApplication and QApplication read from the command line: the session
// manager restarts a program with "-session", a user may choose a platform or a style.
struct QtOption
{
    const char *name;
    bool takesValue;
};
constexpr QtOption kQtOptions[] = {
    {"platform", true},  {"platformpluginpath", true}, {"platformtheme", true}, {"plugin", true},
    {"qwindowgeometry", true}, {"qwindowicon", true},  {"qwindowtitle", true},  {"reverse", false},
    {"session", true},   {"display", true},            {"geometry", true},      {"style", true},
    {"stylesheet", true}, {"widgetcount", false},      {"nograb", false},       {"dograb", false},
    {"sync", false},
};

} // namespace

CommandLineRequest CommandLineRequest::read(const QStringList &arguments)
{
    QCommandLineParser parser;
    // Qt's own options are written with one dash ("-platform xcb").
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        tr("Records meetings and conversations, transcribes them on this computer and keeps them in an encrypted library. "
           "It runs in the tray; its library window opens from there.",
           "Description in the command line's help"));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  tr("Show this help and quit.", "Command line option"));
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")},
                                     tr("Show the version and quit.", "Command line option"));
    parser.addOption(help);
    parser.addOption(version);
    for (const QtOption &qt : kQtOptions) {
        QCommandLineOption option(QString::fromLatin1(qt.name));
        if (qt.takesValue)
            option.setValueName(QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    const QString program = arguments.isEmpty() ? QStringLiteral("orvella") : QFileInfo(arguments.first()).fileName();
    const auto usage = [&] {
        // The parser names the program only once an application object exists, which a call
        // for help does not wait for.
        return parser.helpText().replace(QStringLiteral("<executable_name>"), program);
    };
    const auto mistaken = [&](const QString &problem) {
        CommandLineRequest request;
        request.starts = false;
        request.exitCode = kUsageError;
        request.standardError = program + QStringLiteral(": ") + problem + QLatin1Char('\n') + usage();
        return request;
    };

    if (!parser.parse(arguments))
        return mistaken(parser.errorText());
    if (parser.isSet(help)) {
        CommandLineRequest request;
        request.starts = false;
        request.standardOutput = usage();
        return request;
    }
    if (parser.isSet(version)) {
        CommandLineRequest request;
        request.starts = false;
        request.standardOutput = AppRuntimeIdentity::current().productName + QLatin1Char(' ')
            + QCoreApplication::applicationVersion() + QLatin1Char('\n');
        return request;
    }
    // Recordings are brought into the library from its window, where the import shows its
    // progress and its problems; a file named here would be dropped without a word.
    if (!parser.positionalArguments().isEmpty())
        return mistaken(tr("%1 does not open files given on the command line (%2). Import them with File › Import Audio "
                           "Files… in the library window.",
                           "Command line error; %1 is the product name, %2 the files given")
                            .arg(AppRuntimeIdentity::current().productName, parser.positionalArguments().join(QStringLiteral(", "))));
    return {};
}

} // namespace orvella
