/*
 * Builds the home page once and afterwards only rewrites its texts, styles and visibility. The
 * constructor lays out and connects the widgets, then calls rebuild(), which passes the
 * controller's state through the rules of the home view to get catalogue keys. State and language
 * changes rebuild at once, while traffic samples go through onStats(), which puts them off until
 * showEvent() if the page is hidden. Presses travel the other way, to the controller's toggle() or
 * to callbacks of the screen context, each of which may be empty.
 */
#include "ui/home/home_screen.h"

#include "core/control/vpn_controller.h"
#include "core/deployment/deployment.h"
#include "l10n/app_localizations.h"
#include "l10n/city_names.h"
#include "ui/home/action_button.h"
#include "ui/home/home_view.h"
#include "ui/home/messenger_link.h"
#include "ui/home/traffic_text.h"
#include "ui/layout/adaptive_layout.h"
#include "ui/theme/brand.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

namespace velk::ui {

namespace {

using l10n::text;

// The order is shared with values[] in rebuild() and with trafficFigure() and trafficTitle(); all
// must change together.
const char* const kFigureKeys[4] = {"statUpload", "statDownload", "statUsage", "statTime"};

QColor errorColor() {
    return QColor(0xc6, 0x28, 0x28);
}
QColor mutedTextColor() {
    return QColor(0x5f, 0x63, 0x68);
}

// The messenger's mark: a paper plane on a brand-coloured disc.
QIcon messengerIcon() {
    constexpr int size = 40; // drawn large, shown at the button's icon size
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(brandColor());
    p.drawEllipse(QRectF(0, 0, size, size));
    QPainterPath plane;
    // The points are pixels of the 40 x 40 pixmap, so another size would need them scaled as well.
    plane.moveTo(9, 19.5);
    plane.lineTo(30, 11);
    plane.lineTo(26.5, 29);
    plane.lineTo(20, 24.5);
    plane.lineTo(16.5, 28);
    plane.lineTo(16, 22.5);
    plane.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(plane);
    return QIcon(pm);
}

// Content height 40 plus twice 8 of padding gives the 56 px set as the button's minimum height,
// and the radius of 28 is half of that, which makes the ends round.
QString connectButtonStyle(const QColor& fill) {
    return QStringLiteral("QPushButton { background-color: %1; color: white; border: none;"
                          " border-radius: 28px; font-size: 18px; font-weight: 600;"
                          " padding: 8px 16px; min-height: 40px; }"
                          "QPushButton:focus { border: 3px solid %2; }"
                          "QPushButton:pressed { background-color: %3; }")
        .arg(fill.name(), brandDeepColor().name(), fill.darker(115).name());
}

// %1 colours both the text and the border, as arg() replaces each occurrence. The focus rule
// thickens the border to show where the keyboard is.
QString toolButtonStyle() {
    return QStringLiteral("QPushButton { background: transparent; color: %1;"
                          " border: 1px solid %1; border-radius: 14px; padding: 8px 12px;"
                          " font-size: 14px; }"
                          "QPushButton:focus { border: 2px solid %2; }")
        .arg(brandColor().name(), brandDeepColor().name());
}

QString linkButtonStyle() {
    return QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                          " padding: 6px 8px; font-size: 14px; }"
                          "QPushButton:focus { border: 2px solid %2; border-radius: 6px; }")
        .arg(brandColor().name(), brandDeepColor().name());
}

QLabel* centredLabel(QWidget* parent, bool wrap) {
    auto* label = new QLabel(parent);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(wrap);
    // Plain text keeps characters such as "<" in a city name from being read as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

HomeScreen::HomeScreen(const ScreenContext& context, QWidget* parent)
    : QWidget(parent)
    , m_ctx(context) {
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_page = new QWidget;
    outer->addWidget(new AdaptivePageWidth(m_page, kMaxPageWidth, this));

    auto* column = new QVBoxLayout(m_page);
    column->setContentsMargins(24, 32, 24, 16);
    column->setSpacing(14);

    m_status = centredLabel(m_page, true);
    m_status->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: 700;"));
    column->addWidget(m_status);

    m_node = centredLabel(m_page, true);
    m_node->setStyleSheet(
        QStringLiteral("font-size: 15px; color: %1;").arg(mutedTextColor().name()));
    column->addWidget(m_node);
    column->addSpacing(8);

    m_connect = new ActionButton(m_page);
    m_connect->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_connect->setMinimumHeight(56);
    connect(m_connect, &QPushButton::clicked, this, &HomeScreen::onConnectPressed);
    column->addWidget(m_connect);

    m_error = centredLabel(m_page, true);
    m_error->setStyleSheet(QStringLiteral("font-size: 14px; color: %1;").arg(errorColor().name()));
    column->addWidget(m_error);

    m_traffic = new QFrame(m_page);
    // The name ties the style to this one frame. A rule without it would also reach the labels
    // inside, and each would get its own border and background.
    m_traffic->setObjectName(QStringLiteral("trafficCard"));
    m_traffic->setStyleSheet(QStringLiteral("#trafficCard { background: #f3f6fb;"
                                            " border: 1px solid #dde3ec; border-radius: 12px; }"));
    auto* grid = new QGridLayout(m_traffic);
    grid->setContentsMargins(8, 10, 8, 10);
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(4);
    // Each figure is a column, title above value, and equal stretch keeps the four the same width.
    // Titles may wrap because translations differ in length; values stay on one line.
    for (int i = 0; i < 4; ++i) {
        m_figureTitles[i] = centredLabel(m_traffic, true);
        m_figureTitles[i]->setStyleSheet(
            QStringLiteral("font-size: 12px; color: %1;").arg(mutedTextColor().name()));
        m_figures[i] = centredLabel(m_traffic, false);
        m_figures[i]->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600;"));
        grid->addWidget(m_figureTitles[i], 0, i);
        grid->addWidget(m_figures[i], 1, i);
        grid->setColumnStretch(i, 1);
    }
    column->addWidget(m_traffic);

    auto* tools = new QHBoxLayout();
    tools->setSpacing(12);
    m_ping = new ActionButton(m_page);
    m_diagnostics = new ActionButton(m_page);
    for (ActionButton* b : {m_ping, m_diagnostics}) {
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        b->setStyleSheet(toolButtonStyle());
        tools->addWidget(b);
    }
    connect(m_ping, &QPushButton::clicked, this, [this] {
        // Without a callback the press does nothing.
        if (m_ctx.openScreen)
            m_ctx.openScreen(QStringLiteral("ping"));
    });
    connect(m_diagnostics, &QPushButton::clicked, this, [this] {
        if (m_ctx.openScreen)
            m_ctx.openScreen(QStringLiteral("diagnostics"));
    });
    column->addLayout(tools);

    // Takes up the spare height, which pushes the messenger link to the bottom of the page.
    column->addStretch(1);

    m_messenger = new ActionButton(m_page);
    m_messenger->setIcon(messengerIcon());
    m_messenger->setIconSize(QSize(22, 22));
    m_messenger->setStyleSheet(linkButtonStyle());
    m_messenger->setCursor(Qt::PointingHandCursor);
    connect(m_messenger, &QPushButton::clicked, this, &HomeScreen::onMessengerPressed);
    column->addWidget(m_messenger, 0, Qt::AlignHCenter);

    // Each call puts the second widget right after the first, so the pairs have to be chained from
    // front to back.
    setTabOrder(m_connect, m_ping);
    setTabOrder(m_ping, m_diagnostics);
    setTabOrder(m_diagnostics, m_messenger);

    connect(&m_ctx.vpn, &VpnController::stateChanged, this, &HomeScreen::rebuild);
    connect(&m_ctx.vpn, &VpnController::statsUpdated, this, &HomeScreen::onStats);
    // The first fill; until here the labels and buttons have no text.
    rebuild();
}

void HomeScreen::rebuild() {
    // One snapshot serves the whole pass, so the status, the error line and the traffic card
    // cannot contradict each other.
    const HomeInputs in = readHomeInputs(m_ctx.vpn);

    const QString status = text(statusKey(in));
    m_status->setText(status);
    m_status->setAccessibleName(status);

    m_node->setText(nodeText());
    m_node->setAccessibleName(m_node->text());

    const QString label = text(connectButtonKey(in.state));
    m_connect->setText(label);
    m_connect->setAccessibleName(label);
    // Restyling re-polishes the button; samples arrive every second, the colour rarely changes.
    const bool busy = connectButtonBusy(in.state);
    // m_connectBusy starts empty, and an empty optional equals neither true nor false, so the
    // first pass sets the style in any case.
    if (busy != m_connectBusy) {
        m_connectBusy = busy;
        m_connect->setStyleSheet(connectButtonStyle(busy ? idleButtonColor() : brandColor()));
    }

    if (const char* key = errorKey(in)) {
        m_error->setText(QStringLiteral("⚠ ") + text(key));
        m_error->setAccessibleName(m_error->text());
        m_error->show();
    } else {
        // Cleared as well as hidden, so that errorLine() does not give out an old message.
        m_error->clear();
        m_error->hide();
    }

    const bool showTraffic = trafficCardVisible(in);
    if (showTraffic) {
        const TrafficFigures f = trafficFigures(m_ctx.vpn.stats());
        // In the order of kFigureKeys, since one index picks both the title and the value.
        const QString values[4] = {f.upload, f.download, f.usage, f.time};
        for (int i = 0; i < 4; ++i) {
            m_figureTitles[i]->setText(text(kFigureKeys[i]));
            m_figures[i]->setText(values[i]);
            // A screen reader gets the title together with the value, because a bare figure does
            // not say what it measures.
            m_figures[i]->setAccessibleName(m_figureTitles[i]->text() + QStringLiteral(": ") +
                                            values[i]);
        }
    }
    m_traffic->setVisible(showTraffic);

    m_ping->setText(text("homePing"));
    m_ping->setAccessibleName(m_ping->text());
    m_diagnostics->setText(text("diagTitle"));
    m_diagnostics->setAccessibleName(m_diagnostics->text());

    // The space keeps the text off the icon, on whichever side the language puts it.
    m_messenger->setText(QLatin1Char(' ') + text("telegramChannelTitle") + QLatin1Char(' '));
    m_messenger->setAccessibleName(text("telegramChannelTitle"));
    // With no address to open the link stays visible but cannot be pressed.
    m_messenger->setEnabled(!messengerUrl().isEmpty());
}

// Samples come every second for as long as the tunnel is up, also while the window sits in
// the tray or another tab is shown; a page nobody sees is brought up to date when it shows.
void HomeScreen::onStats() {
    // However many samples arrive while the page is hidden, they leave one flag: 60 missed samples
    // cost a single rebuild.
    if (!isVisible()) {
        m_statsPending = true;
        return;
    }
    rebuild();
}

void HomeScreen::showEvent(QShowEvent* event) {
    // Reads and clears the flag in one step, so showing the page again without a new sample does
    // not rebuild. State changes are not put off, so only the effects of samples can be behind
    // here.
    if (std::exchange(m_statsPending, false))
        rebuild();
    QWidget::showEvent(event);
}

QString HomeScreen::nodeText() const {
    QString line = text("homeCurrentNode") + QStringLiteral(":  ");
    const auto& node = m_ctx.vpn.node();
    // Without a chosen server the line shows the automatic choice; otherwise it has the flag, the
    // localized city and the ping, ending for example in "· 42ms".
    if (!node)
        return line + text("nodeAuto");
    return line + node->flag + QLatin1Char(' ') +
           l10n::localizedCity(node->city, m_ctx.language, node->cityI18n) + QStringLiteral(" · ") +
           QString::number(node->ping) + QStringLiteral("ms");
}

QString HomeScreen::messengerUrl() const {
    // No deployment gives an empty address, which disables the button in rebuild() and stops
    // onMessengerPressed().
    if (!m_ctx.deployment)
        return {};
    return messengerChannelUrl(m_ctx.deployment->json(), m_ctx.language);
}

void HomeScreen::onConnectPressed() {
    // The state is read before toggle(), which may change it. Only a press made while disconnected
    // fetches, so Stop and Disconnect do not.
    if (pressStartsConfigFetch(m_ctx.vpn.state()) && m_ctx.startConfigFetch)
        m_ctx.startConfigFetch();
    // Left running: the controller guards its own lifetime and the double-tap windows.
    m_ctx.vpn.toggle();
}

void HomeScreen::onMessengerPressed() {
    const QString url = messengerUrl();
    // Tested again although the button is disabled without an address, because the address is
    // worked out anew for each press.
    if (!url.isEmpty() && m_ctx.openUrl)
        m_ctx.openUrl(url);
}

void HomeScreen::changeEvent(QEvent* event) {
    // Enough for a new language, as the page sets its visible texts in rebuild() and nowhere else.
    if (event->type() == QEvent::LanguageChange)
        rebuild();
    QWidget::changeEvent(event);
}

} // namespace velk::ui
