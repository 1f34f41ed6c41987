#include "core/mcp/MCPAgentConfiguration.h"

#include <QJsonDocument>
#include <QList>
#include <QRegularExpression>

#include <toml++/toml.h>

#include <sstream>
#include <string_view>

namespace orvella::core::agentconfiguration {

namespace {

const QString kServersMember = QStringLiteral("mcpServers");
constexpr std::string_view kTomlServers = "mcp_servers";

toml::table parseToml(const QByteArray &text)
{
    try {
        return toml::parse(std::string_view(text.constData(), size_t(text.size())));
    } catch (const toml::parse_error &error) {
        throw MCPAgentConfigurationError(QStringLiteral("The configuration is not valid TOML (line %1): %2")
                                             .arg(error.source().begin.line)
                                             .arg(QString::fromUtf8(error.description().data(),
                                                                    qsizetype(error.description().size()))));
    }
}

toml::table tomlServerTable(const QString &shimPath, const QString &token)
{
    toml::table environment;
    environment.insert(kTokenVariable, token.toStdString());
    toml::table server;
    server.insert("command", shimPath.toStdString());
    server.insert("env", std::move(environment));
    return server;
}

QByteArray formatToml(const toml::table &document)
{
    std::ostringstream out;
    out << toml::toml_formatter(document, toml::toml_formatter::default_flags & ~toml::format_flags::indent_sub_tables);
    QByteArray text = QByteArray::fromStdString(out.str());
    if (!text.isEmpty() && !text.endsWith('\n'))
        text.append('\n');
    return text;
}

// Whether a line is the header of the server's table or of a table inside it. The header is
// read by the TOML parser itself, so every way of quoting the key is recognised.
bool isServerSectionHeader(const QByteArray &line, const std::string &serverKey)
{
    static const QRegularExpression header(QStringLiteral("^\\s*\\[\\[?[^\\]]+\\]\\]?\\s*(#.*)?$"));
    if (!header.match(QString::fromUtf8(line)).hasMatch())
        return false;
    try {
        const toml::table parsed = toml::parse(std::string_view(line.constData(), size_t(line.size())));
        const toml::node_view servers = parsed[kTomlServers];
        return servers.is_table() && servers.as_table()->contains(serverKey);
    } catch (const toml::parse_error &) {
        return false;
    }
}

bool isAnyHeader(const QByteArray &line)
{
    return line.trimmed().startsWith('[');
}

} // namespace

QJsonObject jsonServerEntry(const QString &shimPath, const QString &token)
{
    return QJsonObject{{"command", shimPath}, {"env", QJsonObject{{QLatin1String(kTokenVariable), token}}}};
}

QByteArray jsonConfiguration(const QString &serverKey, const QJsonObject &entry)
{
    return QJsonDocument(QJsonObject{{kServersMember, QJsonObject{{serverKey, entry}}}}).toJson(QJsonDocument::Indented);
}

QString configurationExample(const QString &serverKey, const QString &shimPath)
{
    const QJsonObject entry = jsonServerEntry(shimPath, QStringLiteral("<token-from-add-client>"));
    const QByteArray indented = jsonConfiguration(serverKey, entry);
    // The writer indents by four spaces; strings never hold a raw line feed, so each line's
    // leading spaces are indentation only.
    QStringList lines;
    for (const QByteArray &line : indented.split('\n')) {
        if (line.isEmpty())
            continue;
        qsizetype spaces = 0;
        while (spaces < line.size() && line.at(spaces) == ' ')
            ++spaces;
        lines.append(QString(spaces / 2, QLatin1Char(' ')) + QString::fromUtf8(line.mid(spaces)));
    }
    return lines.join(QLatin1Char('\n'));
}

QByteArray mergeJsonConfiguration(const QByteArray &existing, const QString &serverKey, const QJsonObject &entry)
{
    QJsonObject document;
    if (!existing.trimmed().isEmpty()) {
        QJsonParseError parseError;
        const QJsonDocument parsed = QJsonDocument::fromJson(existing, &parseError);
        if (parseError.error != QJsonParseError::NoError)
            throw MCPAgentConfigurationError(QStringLiteral("The configuration is not valid JSON (at character %1): %2")
                                                 .arg(parseError.offset)
                                                 .arg(parseError.errorString()));
        if (!parsed.isObject())
            throw MCPAgentConfigurationError(QStringLiteral("The configuration is not a JSON object."));
        document = parsed.object();
    }
    const QJsonValue servers = document.value(kServersMember);
    if (!servers.isUndefined() && !servers.isObject())
        throw MCPAgentConfigurationError(QStringLiteral("The configuration's \"mcpServers\" is not an object."));
    QJsonObject serverObject = servers.toObject();
    serverObject.insert(serverKey, entry);
    document.insert(kServersMember, serverObject);
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

QByteArray tomlConfiguration(const QString &serverKey, const QString &shimPath, const QString &token)
{
    toml::table servers;
    servers.insert(serverKey.toStdString(), tomlServerTable(shimPath, token));
    toml::table document;
    document.insert(kTomlServers, std::move(servers));
    return formatToml(document);
}

QByteArray mergeTomlConfiguration(const QByteArray &existing, const QString &serverKey, const QString &shimPath,
                                  const QString &token)
{
    const std::string key = serverKey.toStdString();
    toml::table expected = parseToml(existing);
    if (toml::node *servers = expected.get(kTomlServers); servers && !servers->is_table())
        throw MCPAgentConfigurationError(QStringLiteral("The configuration's \"mcp_servers\" is not a table."));
    if (!expected.contains(kTomlServers))
        expected.insert(kTomlServers, toml::table{});
    expected.get_as<toml::table>(kTomlServers)->insert_or_assign(key, tomlServerTable(shimPath, token));

    // Keep the user's text: take out the sections of an earlier entry and append the new one.
    // The result must read back as exactly the merged document, else it is written anew.
    QByteArray kept;
    bool skipping = false;
    for (const QByteArray &line : existing.split('\n')) {
        if (isAnyHeader(line))
            skipping = isServerSectionHeader(line, key);
        if (!skipping)
            kept += line + '\n';
    }
    while (kept.endsWith("\n\n"))
        kept.chop(1);
    if (kept.trimmed().isEmpty())
        kept.clear();
    const QByteArray candidate = kept + (kept.isEmpty() ? QByteArray() : QByteArray("\n"))
        + tomlConfiguration(serverKey, shimPath, token);
    auto readsBackAsMerged = [&expected](const QByteArray &text) {
        try {
            return toml::parse(std::string_view(text.constData(), size_t(text.size()))) == expected;
        } catch (const toml::parse_error &) {
            return false;
        }
    };
    if (readsBackAsMerged(candidate))
        return candidate;
    // Written anew, the document must still read back as itself: the TOML writer quotes some keys
    // (one holding a quote mark, say) in a form its own reader refuses, and the user's file is never
    // replaced by one the agent could not read.
    const QByteArray rewritten = formatToml(expected);
    if (readsBackAsMerged(rewritten))
        return rewritten;
    throw MCPAgentConfigurationError(
        QStringLiteral("The configuration could not be written back unchanged; add the entry by hand."));
}

} // namespace orvella::core::agentconfiguration
