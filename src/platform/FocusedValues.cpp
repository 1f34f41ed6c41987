/*
 * Keeps a table of provider functions by value type for each publishing widget, and finds the one
 * that applies by walking up the parent chain from a given widget. Publishing and withdrawing both
 * go through setProvider(). Table changes, focus moves and invalidate() all end in changed().
 */
#include "platform/FocusedValues.h"

#include <QApplication>
#include <QWidget>

namespace orvella {

// The application object owns the instance; a first call before QApplication exists would leave it
// deaf to focus changes.
FocusedValues &FocusedValues::shared()
{
    static FocusedValues *instance = new FocusedValues(qApp);
    return *instance;
}

FocusedValues::FocusedValues(QObject *parent)
    : QObject(parent)
{
    if (qApp)
        connect(qApp, &QApplication::focusChanged, this, &FocusedValues::changed);
}

FocusedValues::~FocusedValues() = default;

void FocusedValues::setProvider(QWidget *publisher, std::type_index type, AnyProvider provider)
{
    if (!publisher)
        return;
    auto found = m_publishers.find(publisher);
    if (!provider) {
        if (found == m_publishers.end() || found->second.providers.erase(type) == 0)
            return;
        emit changed();
        return;
    }
    if (found == m_publishers.end()) {
        found = m_publishers.emplace(publisher, Publisher{publisher, {}}).first;
        // The address may be reused by a later widget: forget it with its widget.
        connect(publisher, &QObject::destroyed, this, [this, publisher] {
            if (m_publishers.erase(publisher) > 0)
                emit changed();
        });
    }
    found->second.providers[type] = std::move(provider);
    emit changed();
}

const FocusedValues::AnyProvider *FocusedValues::nearestProvider(const QWidget *widget, std::type_index type) const
{
    for (const QWidget *at = widget; at; at = at->parentWidget()) {
        const auto found = m_publishers.find(at);
        if (found == m_publishers.end() || !found->second.widget)
            continue;
        // A provider found here ends the walk even if it later yields none; a publisher without
        // this type is passed over.
        const auto provider = found->second.providers.find(type);
        if (provider != found->second.providers.end())
            return &provider->second;
    }
    return nullptr;
}

QWidget *FocusedValues::focusWidget() { return QApplication::focusWidget(); }

void FocusedValues::withdrawAll(QWidget *publisher)
{
    const auto found = m_publishers.find(publisher);
    if (found == m_publishers.end() || found->second.providers.empty())
        return;
    // The emptied record stays, so a widget that publishes again does not get a second destroyed
    // connection.
    found->second.providers.clear();
    emit changed();
}

void FocusedValues::invalidate() { emit changed(); }

} // namespace orvella
