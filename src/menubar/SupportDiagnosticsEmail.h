#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace orvella {

// The prepared support e-mail for a diagnostics bundle, as a mailto link.
namespace SupportDiagnosticsEmail {

// "mailto:<support address>?subject=<subject>&body=<body>", the body's line breaks made
// CRLF, both percent-encoded over UTF-8 with only RFC 3986's unreserved characters left as
// they are. None when the text is not a valid URL.
std::optional<QUrl> draftURL(const QString &subject, const QString &body);
std::optional<QUrl> draftURL(const QString &subject, const QString &body, const QString &supportAddress);

// The encoding used for both parts.
QByteArray percentEncodeUnreserved(const QString &text);
QString normalizedLineBreaks(QString body);

} // namespace SupportDiagnosticsEmail

} // namespace orvella
