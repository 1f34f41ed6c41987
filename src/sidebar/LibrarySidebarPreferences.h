#pragma once

#include <QSet>
#include <QString>
#include <QVariant>

namespace orvella {

class UserDefaults;

// The sidebar's two remembered values: which folders are expanded (user default
// "library.sidebar.disclosure-state.v1", a JSON array of folder identifiers) and how wide the
// column is (user default "library.sidebar.width.v4", in pixels). Every function takes the
// defaults to use; none means the standard defaults.
class LibrarySidebarPreferences
{
public:
    LibrarySidebarPreferences() = delete;

    static constexpr const char *disclosureStateKey = "library.sidebar.disclosure-state.v1";
    static constexpr const char *widthKey = "library.sidebar.width.v4";
    static constexpr double defaultWidth = 280;
    static constexpr double minimumWidth = 268;
    static constexpr double maximumWidth = 360;

    // The stored folder identifiers; empty when nothing or something other than a JSON array of
    // strings is stored. "sessions" and "speakers" are never kept.
    static QSet<QString> loadDisclosureState(UserDefaults *defaults = nullptr);
    // Stores the whole set as a compact JSON array in ascending code-point order.
    static void saveDisclosureState(const QSet<QString> &state, UserDefaults *defaults = nullptr);

    // The width the column starts with: 280 unless a positive number is stored, which is kept
    // within 268…360.
    static double initialWidth(UserDefaults *defaults = nullptr);
    static double initialWidth(const QVariant &stored);
    // The measured width of the column changed: kept within 268…360, and stored (and returned)
    // only when it differs from `current` by more than one pixel; otherwise none.
    static std::optional<double> rememberWidth(double measured, double current, UserDefaults *defaults = nullptr);
};

} // namespace orvella
