#pragma once

#include "platform/OrvellaError.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace orvella::core {

// Where the composer's last send stands.
enum class FeedbackSubmissionState { notYetSent, sending, sent, failed };

// The versions that may go with a feedback message.
struct FeedbackClientContext
{
    QString appVersion;
    QString build;
    QString osVersion;

    friend bool operator==(const FeedbackClientContext &, const FeedbackClientContext &) = default;
};

// Raised when a message, reply address or context is not acceptable.
class FeedbackValidationError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

// One validated feedback message, ready to send.
struct FeedbackSubmission
{
    // Longest message accepted, in characters after trimming.
    static constexpr int maximumMessageLength = 10000;

    QString message;                              // trimmed, never empty
    std::optional<QString> replyTo;               // trimmed, a valid address
    std::optional<FeedbackClientContext> context; // the versions, when included

    // Validates the input. Throws FeedbackValidationError for an empty or too long message,
    // a reply address that is not an address, or a context with an empty or oversized field.
    static FeedbackSubmission parse(const QString &message, const std::optional<QString> &replyTo,
                                    const std::optional<FeedbackClientContext> &context);

    // A single plain address ("name@example.org"): no spaces, no display name, a domain with
    // a dot.
    static bool isValidEmail(const QString &text);

    // The request body: {"message", "replyTo"?, "client"?: {"appVersion", "build", "osVersion"}}.
    QByteArray toJson() const;

    friend bool operator==(const FeedbackSubmission &, const FeedbackSubmission &) = default;
};

} // namespace orvella::core
