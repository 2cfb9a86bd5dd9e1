<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru" sourcelanguage="en">
<context>
    <name></name>
    <message id="appTitle">
        <source>Velk VPN</source>
        <translation>Velk VPN</translation>
    </message>
    <message id="navVpn">
        <source>VPN</source>
        <translation>VPN</translation>
    </message>
    <message id="navNodes">
        <source>Nodes</source>
        <translation>Серверы</translation>
    </message>
    <message id="navTest">
        <source>Test</source>
        <translation>Тест</translation>
    </message>
    <message id="navSettings">
        <source>Settings</source>
        <translation>Настройки</translation>
    </message>
    <message id="statusConnected">
        <source>Connected</source>
        <translation>Подключено</translation>
    </message>
    <message id="statusConnecting">
        <source>Connecting…</source>
        <translation>Подключение…</translation>
    </message>
    <message id="statusDisconnected">
        <source>Disconnected</source>
        <translation>Отключено</translation>
    </message>
    <message id="statusBypassingBlock">
        <source>Bypassing censorship…</source>
        <translation>Обходим блокировку…</translation>
    </message>
    <message id="errConnectionFailed">
        <source>Couldn&apos;t connect. Please try again.</source>
        <translation>Не удалось подключиться. Попробуйте ещё раз.</translation>
    </message>
    <message id="errReinstallRequired">
        <source>Velk VPN&apos;s tunnel service isn&apos;t installed correctly. Please reinstall the app.</source>
        <translation>Служба туннеля Velk VPN установлена неправильно. Переустановите приложение.</translation>
    </message>
    <message id="btnConnect">
        <source>Connect</source>
        <translation>Подключиться</translation>
    </message>
    <message id="btnDisconnect">
        <source>Disconnect</source>
        <translation>Отключиться</translation>
    </message>
    <message id="btnStop">
        <source>Stop</source>
        <translation>Остановить</translation>
    </message>
    <message id="btnStart">
        <source>Start</source>
        <translation>Начать</translation>
    </message>
    <message id="btnRestart">
        <source>Restart</source>
        <translation>Начать заново</translation>
    </message>
    <message id="btnRunAgain">
        <source>Run Again</source>
        <translation>Запустить снова</translation>
    </message>
    <message id="btnAdd">
        <source>Add</source>
        <translation>Добавить</translation>
    </message>
    <message id="homeCurrentNode">
        <source>Current Node</source>
        <translation>Текущий сервер</translation>
    </message>
    <message id="homePing">
        <source>Ping</source>
        <translation>Пинг</translation>
    </message>
    <message id="nodeAuto">
        <source>🌐 Auto (Best)</source>
        <translation>🌐 Авто (лучший)</translation>
    </message>
    <message id="nodeAutoTile">
        <source>Auto (Best)</source>
        <translation>Авто (лучший)</translation>
    </message>
    <message id="statUpload">
        <source>Upload</source>
        <translation>Отдача</translation>
    </message>
    <message id="statDownload">
        <source>Download</source>
        <translation>Загрузка</translation>
    </message>
    <message id="statUsage">
        <source>Usage</source>
        <translation>Трафик</translation>
    </message>
    <message id="statTime">
        <source>Time</source>
        <translation>Время</translation>
    </message>
    <message id="diagTitle">
        <source>Diagnostics</source>
        <translation>Диагностика</translation>
    </message>
    <message id="diagRunning">
        <source>Running diagnostics…</source>
        <translation>Идёт диагностика…</translation>
    </message>
    <message id="diagComplete">
        <source>Diagnostics Complete</source>
        <translation>Диагностика завершена</translation>
    </message>
    <message id="diagConnectivity">
        <source>Connectivity</source>
        <translation>Соединение</translation>
    </message>
    <message id="diagLatency">
        <source>Latency</source>
        <translation>Задержка</translation>
    </message>
    <message id="diagPacketLoss">
        <source>Failed probes</source>
        <translation>Неудачные проверки</translation>
    </message>
    <message id="diagJitter">
        <source>Jitter</source>
        <translation>Джиттер</translation>
    </message>
    <message id="diagScore">
        <source>Overall Score</source>
        <translation>Общая оценка</translation>
    </message>
    <message id="diagNoNetworkHint">
        <source>Check your internet connection and try again.</source>
        <translation>Проверьте подключение к интернету и попробуйте снова.</translation>
    </message>
    <message id="connGood">
        <source>Good</source>
        <translation>Хорошее</translation>
    </message>
    <message id="connFair">
        <source>Fair</source>
        <translation>Среднее</translation>
    </message>
    <message id="connPoor">
        <source>Poor</source>
        <translation>Плохое</translation>
    </message>
    <message id="connNone">
        <source>No connection</source>
        <translation>Нет соединения</translation>
    </message>
    <message id="rateExcellent">
        <source>Excellent</source>
        <translation>Отлично</translation>
    </message>
    <message id="rateGood">
        <source>Good</source>
        <translation>Хорошо</translation>
    </message>
    <message id="rateFair">
        <source>Fair</source>
        <translation>Средне</translation>
    </message>
    <message id="ratePoor">
        <source>Poor</source>
        <translation>Плохо</translation>
    </message>
    <message id="screenSpeedTestTitle">
        <source>Speed Test</source>
        <translation>Тест скорости</translation>
    </message>
    <message id="speedTunnelNote">
        <source>Measured through the active VPN tunnel</source>
        <translation>Измеряется через активный VPN-туннель</translation>
    </message>
    <message id="speedTestNodeLabel">
        <source>Test node</source>
        <translation>Сервер для теста</translation>
    </message>
    <message id="speedReady">
        <source>Ready</source>
        <translation>Готов</translation>
    </message>
    <message id="speedPinging">
        <source>Pinging…</source>
        <translation>Измеряем пинг…</translation>
    </message>
    <message id="speedTesting">
        <source>Testing…</source>
        <translation>Тестирование…</translation>
    </message>
    <message id="speedDone">
        <source>Done</source>
        <translation>Готово</translation>
    </message>
    <message id="speedConnectFirst">
        <source>Connect first</source>
        <translation>Сначала подключитесь</translation>
    </message>
    <message id="speedTestFailed">
        <source>Speed test failed — check your connection</source>
        <translation>Тест скорости не удался — проверьте подключение</translation>
    </message>
    <message id="speedTestNoData">
        <source>Nothing came back through the tunnel, so there was nothing to measure. Wait a few seconds and run it again.</source>
        <translation>Через туннель ничего не вернулось, поэтому измерять было нечего. Подождите несколько секунд и запустите тест снова.</translation>
    </message>
    <message id="pingTitle">
        <source>Ping Multi-Node</source>
        <translation>Пинг нескольких серверов</translation>
    </message>
    <message id="pingAddNode">
        <source>Add Node</source>
        <translation>Добавить узел</translation>
    </message>
    <message id="pingNodeName">
        <source>Name</source>
        <translation>Название</translation>
    </message>
    <message id="pingNodeHost">
        <source>Host (e.g. example.com)</source>
        <translation>Хост (например, example.com)</translation>
    </message>
    <message id="pingTimeout">
        <source>Timeout/Failure</source>
        <translation>Тайм-аут/ошибка</translation>
    </message>
    <message id="settingsLanguage">
        <source>Language</source>
        <translation>Язык</translation>
    </message>
    <message id="settingsLanguageSystem">
        <source>System default</source>
        <translation>Как в системе</translation>
    </message>
    <message id="settingsConnectionSection">
        <source>Connection</source>
        <translation>Подключение</translation>
    </message>
    <message id="settingsPrivacySection">
        <source>Privacy</source>
        <translation>Конфиденциальность</translation>
    </message>
    <message id="settingsAboutSection">
        <source>About</source>
        <translation>О приложении</translation>
    </message>
    <message id="settingsAutoConnectTitle">
        <source>Auto-connect on launch</source>
        <translation>Автоподключение при запуске</translation>
    </message>
    <message id="settingsAutoConnectSubtitle">
        <source>Connect every time you open the app, even if you left the VPN off</source>
        <translation>Подключаться при каждом запуске приложения, даже если VPN был выключен</translation>
    </message>
    <message id="settingsProtocol">
        <source>Protocol</source>
        <translation>Протокол</translation>
    </message>
    <message id="settingsProtocolNote">
        <source>Auto/TCP (VLESS+Reality) is the most reliable and stealthy. UDP (iOS) is faster on open networks and falls back to TCP when unavailable.</source>
        <translation>Auto/TCP (VLESS+Reality) — самый надёжный и незаметный вариант. UDP (iOS) быстрее в открытых сетях и переключается на TCP, если UDP недоступен.</translation>
    </message>
    <message id="settingsAdBlock">
        <source>Ad Block</source>
        <translation>Блокировка рекламы</translation>
    </message>
    <message id="settingsAdBlockSubtitle">
        <source>Block ads and trackers via DNS</source>
        <translation>Блокировать рекламу и трекеры через DNS</translation>
    </message>
    <message id="settingsCustomDns">
        <source>Custom DNS</source>
        <translation>Свой DNS</translation>
    </message>
    <message id="settingsCustomDnsHint">
        <source>e.g. %1</source>
        <translation>например, %1</translation>
    </message>
    <message id="settingsTrustedAppsHeader">
        <source>Trusted apps (split tunnel)</source>
        <translation>Доверенные приложения (раздельное туннелирование)</translation>
    </message>
    <message id="settingsSplitTunnelIosNote">
        <source>On iOS, Apple does not allow excluding individual apps from the VPN. If a bank, government or car-sharing app stops working while the VPN is on, turn the VPN off briefly or use a clean (residential) IP.</source>
        <translation>В iOS Apple не позволяет исключать отдельные приложения из VPN. Если приложение банка, госуслуг или каршеринга перестаёт работать при включённом VPN, ненадолго выключите VPN или используйте чистый (резидентный) IP.</translation>
    </message>
    <message id="settingsWebsiteBypassTitle">
        <source>Websites outside the VPN</source>
        <translation>Сайты вне VPN</translation>
    </message>
    <message id="settingsWebsiteBypassSubtitle">
        <source>These sites open directly, bypassing the VPN.</source>
        <translation>Эти сайты открываются напрямую, в обход VPN.</translation>
    </message>
    <message id="settingsWebsiteHint">
        <source>e.g. %1</source>
        <translation>например, %1</translation>
    </message>
    <message id="settingsAddWebsite">
        <source>Add website</source>
        <translation>Добавить сайт</translation>
    </message>
    <message id="settingsInvalidDomain">
        <source>Enter a valid website, e.g. %1</source>
        <translation>Введите корректный адрес сайта, например %1</translation>
    </message>
    <message id="settingsPresetsNote">
        <source>Popular Russian apps and sites (banks, airlines, government) bypass the VPN automatically.</source>
        <translation>Популярные российские приложения и сайты (банки, авиакомпании, госуслуги) автоматически работают в обход VPN.</translation>
    </message>
    <message id="settingsVersion">
        <source>Version</source>
        <translation>Версия</translation>
    </message>
    <message id="linkPrivacyPolicy">
        <source>Privacy Policy</source>
        <translation>Политика конфиденциальности</translation>
    </message>
    <message id="settingsFeedback">
        <source>Feedback</source>
        <translation>Обратная связь</translation>
    </message>
    <message id="telegramChannelTitle">
        <source>Our Telegram</source>
        <translation>Наш Telegram</translation>
    </message>
    <message id="telegramChannelSubtitle">
        <source>News and tips on staying connected</source>
        <translation>Новости и советы, как всегда оставаться на связи</translation>
    </message>
    <message id="telegramSupportTitle">
        <source>Telegram support</source>
        <translation>Поддержка в Telegram</translation>
    </message>
    <message id="telegramSupportSubtitle">
        <source>Link your account and get help around the clock</source>
        <translation>Привяжите аккаунт и получайте помощь круглосуточно</translation>
    </message>
</context>
</TS>
