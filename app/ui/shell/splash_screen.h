#pragma once

#include "core/async/scheduler.h"

#include <QWidget>
#include <functional>
#include <optional>

class QPainter;
class QPointF;

namespace velk::ui {

// The first page: the brand gradient, a spinning wire globe and the wordmark. It asks to be
// replaced 1.4 s after it is first shown. Time comes from the Scheduler, so the spin and the
// hand-over follow virtual time in tests.
class SplashScreen final : public QWidget {
    Q_OBJECT

public:
    static constexpr Millis kDuration = 1'400;
    static constexpr Millis kTurn = 3'000;
    static constexpr Millis kFrameInterval = 16;

    explicit SplashScreen(Scheduler& scheduler, QWidget* parent = nullptr);

    // The globe's turn in radians, 0 until first shown.
    double angle() const;
    bool hasFinished() const { return m_finished; }
    // Called once, after the first paint (start-up timing).
    void setFirstPaintCallback(std::function<void()> callback) {
        m_firstPaint = std::move(callback);
    }

    // The wire globe at `centre` turned by `angle` radians.
    static void paintGlobe(QPainter& painter, const QPointF& centre, double radius, double angle);
    // The splash as it looks at `angle`, into any paint device of `size`.
    static void paintSplash(QPainter& painter, const QSize& size, double angle);

Q_SIGNALS:
    // 1.4 s after the first show; emitted once.
    void finished();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    Scheduler& m_scheduler;
    Timer m_done;
    Timer m_frames;
    std::optional<Millis> m_shownAt;
    bool m_finished = false;
    std::function<void()> m_firstPaint;
};

} // namespace velk::ui
