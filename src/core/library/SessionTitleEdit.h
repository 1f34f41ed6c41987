#pragma once

#include <QString>

#include <optional>

namespace orvella::core {

// One inline edit of a session's title, handed to the library model when the edit ends: the
// text the title field holds, and whether an empty text may remove the title (the session list
// passes false, so that emptying the field never wipes a title by accident).
struct SessionTitleEditTransaction
{
    QString text;
    bool allowsEmptyTitle = false;

    bool operator==(const SessionTitleEditTransaction &) const = default;
};

// How an inline title edit ended.
enum class SessionTitleEditTrigger { submit, focusLoss, cancel };

// The library model's answer to an ended edit: the title now stored, or `reverted` when the
// edit was given up or refused and the field should show the stored title again. (No answer at
// all means nothing changed.)
class SessionTitleEditResolution
{
public:
    static SessionTitleEditResolution renamed(std::optional<QString> title)
    {
        SessionTitleEditResolution resolution;
        resolution.m_isReverted = false;
        resolution.m_title = std::move(title);
        return resolution;
    }
    static SessionTitleEditResolution reverted() { return {}; }

    bool isReverted() const { return m_isReverted; }
    // The stored title after a rename; none when it was removed (or for `reverted`).
    const std::optional<QString> &title() const { return m_title; }

    bool operator==(const SessionTitleEditResolution &) const = default;

private:
    SessionTitleEditResolution() = default;
    bool m_isReverted = true;
    std::optional<QString> m_title;
};

} // namespace orvella::core
