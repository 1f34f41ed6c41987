/*
 * Turns a subject and a body into a mailto URL: the body's line breaks are made CRLF, both texts
 * are percent-encoded byte by byte, and the joined text is parsed strictly.
 */
#include "menubar/SupportDiagnosticsEmail.h"

#include "BuildConfig.h"

namespace orvella::SupportDiagnosticsEmail {

QByteArray percentEncodeUnreserved(const QString &text)
{
    static const QByteArray allowed = QByteArrayLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    for (const char c : text.toUtf8()) {
        if (allowed.contains(c)) {
            out.append(c);
        } else {
            // Unsigned, so that a byte of 0x80 or above gives a table index from 0 to 15 and not a
            // negative one: "é" is C3 A9 in UTF-8 and comes out as "%C3%A9".
            const auto byte = static_cast<unsigned char>(c);
            out.append('%');
            out.append(hex[byte >> 4]);
            out.append(hex[byte & 0x0f]);
        }
    }
    return out;
}

QString normalizedLineBreaks(QString body)
{
    // CRLF is collapsed before lone CRs are changed, or each pair would count as two breaks:
    // "a\r\nb\rc" becomes "a\nb\nc", then "a\r\nb\r\nc".
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    body.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    body.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    return body;
}

std::optional<QUrl> draftURL(const QString &subject, const QString &body)
{
    return draftURL(subject, body, QStringLiteral(ORVELLA_SUPPORT_EMAIL));
}

std::optional<QUrl> draftURL(const QString &subject, const QString &body, const QString &supportAddress)
{
    const QByteArray text = "mailto:" + supportAddress.toUtf8() + "?subject=" + percentEncodeUnreserved(subject)
                            + "&body=" + percentEncodeUnreserved(normalizedLineBreaks(body));
    const QUrl url = QUrl::fromEncoded(text, QUrl::StrictMode);
    // An empty support address leaves the path empty, and so gives no draft.
    if (!url.isValid() || url.scheme() != QLatin1String("mailto") || url.path().isEmpty())
        return std::nullopt;
    return url;
}

} // namespace orvella::SupportDiagnosticsEmail
