#pragma once

#include <QObject>
#include <QPointer>

#include <any>
#include <functional>
#include <optional>
#include <typeindex>
#include <unordered_map>
#include <vector>

class QWidget;

namespace orvella {

// The values that the focused part of a window offers to the application's menus. A view
// publishes a value of some type for itself; the menus read the value of that type from the
// nearest publisher at or above the widget that holds the keyboard focus
// (`QApplication::focusWidget()`), so a value is seen only while the focus is inside its
// publisher, and a publisher that yields none hides it from the menus.
//
// A value is published as a function that builds it from the publisher's state when it is
// read, so it is always current; the publisher calls `invalidate()` whenever that state may
// have changed, and `changed()` follows every such call, every focus change and every
// publication, so that the menus' enablement (and with it their shortcuts) is right before
// any menu opens. Main thread only.
class FocusedValues : public QObject
{
    Q_OBJECT
public:
    template<typename T> using Provider = std::function<std::optional<T>()>;

    // The registry of the process's windows.
    static FocusedValues &shared();

    explicit FocusedValues(QObject *parent = nullptr);
    ~FocusedValues() override;

    // Publishes `provider` as the value of type T for `publisher` (replacing an earlier one);
    // an empty provider withdraws it. A destroyed publisher's values go with it.
    template<typename T> void publish(QWidget *publisher, Provider<T> provider)
    {
        if (!provider) {
            setProvider(publisher, std::type_index(typeid(T)), {});
            return;
        }
        setProvider(publisher, std::type_index(typeid(T)),
                    [provider = std::move(provider)]() -> std::any { return provider(); });
    }
    template<typename T> void withdraw(QWidget *publisher) { setProvider(publisher, std::type_index(typeid(T)), {}); }
    // Withdraws every value of `publisher`; a publisher whose values read its own members
    // calls this first thing in its destructor.
    void withdrawAll(QWidget *publisher);

    // The value of type T that the focus sees now; none when the focus is outside every
    // publisher of T (or there is no focus), or when the nearest publisher yields none.
    template<typename T> std::optional<T> focused() const { return focusedFrom<T>(focusWidget()); }
    // The same, seen from `widget` instead of the focus.
    template<typename T> std::optional<T> focusedFrom(const QWidget *widget) const
    {
        const std::function<std::any()> *provider = nearestProvider(widget, std::type_index(typeid(T)));
        if (!provider)
            return std::nullopt;
        return std::any_cast<std::optional<T>>((*provider)());
    }

    // A publisher's state changed: the readers refresh.
    void invalidate();

Q_SIGNALS:
    // The focus moved, a value was published or withdrawn, or a publisher's state changed.
    void changed();

private:
    using AnyProvider = std::function<std::any()>;
    struct Publisher
    {
        QPointer<QWidget> widget;
        std::unordered_map<std::type_index, AnyProvider> providers;
    };

    void setProvider(QWidget *publisher, std::type_index type, AnyProvider provider);
    const AnyProvider *nearestProvider(const QWidget *widget, std::type_index type) const;
    static QWidget *focusWidget();

    std::unordered_map<const QWidget *, Publisher> m_publishers;
};

} // namespace orvella
