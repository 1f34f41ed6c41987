#pragma once

#include <QObject>

#include <memory>

namespace orvella {

// Keeps a window's model alive while its asynchronous work runs. The window hands the model
// over with releaseWhenIdle() when it closes; the model is deleted once its last piece of
// work has ended, so a result that arrives after the window closed still finds the model.
class ModelLifetime
{
    struct State
    {
        int running = 0;
        bool released = false;
    };

public:
    explicit ModelLifetime(QObject *model)
        : m_model(model)
        , m_state(std::make_shared<State>())
    {
    }

    class Work
    {
    public:
        explicit Work(const ModelLifetime &lifetime)
            : m_model(lifetime.m_model)
            , m_state(lifetime.m_state)
        {
            ++m_state->running;
        }
        ~Work()
        {
            if (--m_state->running == 0 && m_state->released)
                m_model->deleteLater();
        }
        Work(const Work &) = delete;
        Work &operator=(const Work &) = delete;

    private:
        QObject *m_model;
        std::shared_ptr<State> m_state;
    };

    // A guard to hold for the length of one piece of work.
    std::unique_ptr<Work> begin() const { return std::make_unique<Work>(*this); }

    bool isReleased() const { return m_state->released; }
    bool isBusy() const { return m_state->running > 0; }

    void releaseWhenIdle()
    {
        if (m_state->released)
            return;
        m_state->released = true;
        if (m_state->running == 0)
            m_model->deleteLater();
    }

private:
    QObject *m_model;
    std::shared_ptr<State> m_state;
};

} // namespace orvella
