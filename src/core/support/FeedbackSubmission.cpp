/*
 * Turns raw composer input into a submission that meets the limits, and turns that submission into
 * the request body. `parse` trims and checks each part in turn and throws at the first one that
 * fails, so a caller gets either a complete submission or an exception. `toJson` does no checking
 * of its own and relies on `parse` having run.
 */
#include "core/support/FeedbackSubmission.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace orvella::core {

namespace {

constexpr int kMaximumAddressLength = 254;
constexpr int kMaximumContextFieldLength = 200;

QString tr(const char *text) { return QCoreApplication::translate("FeedbackSubmission", text); }

} // namespace

bool FeedbackSubmission::isValidEmail(const QString &text)
{
    if (text.isEmpty() || text.size() > kMaximumAddressLength)
        return false;
    // Local part of printable characters without spaces, quotes, brackets or a second "@";
    // a domain of dot-separated labels ending in a label of letters.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^[A-Za-z0-9!#$%&'*+/=?^_`{|}~.-]+@(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)+[A-Za-z]{2,63}$)"));
    if (!pattern.match(text).hasMatch())
        return false;
    const QString local = text.section(QLatin1Char('@'), 0, 0);
    return local.size() <= 64 && !local.startsWith(QLatin1Char('.')) && !local.endsWith(QLatin1Char('.'))
           && !local.contains(QStringLiteral(".."));
}

FeedbackSubmission FeedbackSubmission::parse(const QString &message, const std::optional<QString> &replyTo,
                                             const std::optional<FeedbackClientContext> &context)
{
    FeedbackSubmission submission;
    submission.message = message.trimmed();
    if (submission.message.isEmpty())
        throw FeedbackValidationError(tr("The feedback message is empty."));
    // QString counts UTF-16 units, so an emoji outside the basic plane counts as two. Exactly
    // 10000 units pass; 10001 do not.
    if (submission.message.size() > maximumMessageLength)
        throw FeedbackValidationError(tr("The feedback message is too long."));

    // An absent address is fine, but one that is present and blank is refused, so callers pass no
    // value when the user left it out.
    if (replyTo) {
        const QString address = replyTo->trimmed();
        if (!isValidEmail(address))
            throw FeedbackValidationError(tr("The reply address is not a valid email address."));
        submission.replyTo = address;
    }

    if (context) {
        for (const QString *field : {&context->appVersion, &context->build, &context->osVersion}) {
            // Blankness is judged on the trimmed text but length on the raw text, and the context
            // is stored untrimmed.
            if (field->trimmed().isEmpty() || field->size() > kMaximumContextFieldLength)
                throw FeedbackValidationError(tr("The version information is not valid."));
        }
        submission.context = context;
    }
    return submission;
}

QByteArray FeedbackSubmission::toJson() const
{
    QJsonObject object{{QStringLiteral("message"), message}};
    // Absent parts leave their key out altogether instead of writing null.
    if (replyTo)
        object.insert(QStringLiteral("replyTo"), *replyTo);
    if (context) {
        object.insert(QStringLiteral("client"), QJsonObject{{QStringLiteral("appVersion"), context->appVersion},
                                                            {QStringLiteral("build"), context->build},
                                                            {QStringLiteral("osVersion"), context->osVersion}});
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace orvella::core
